/*
 * A velad object for the real-bus tests: it registers on a bus daemon's
 * socket and answers every call of its notify method with success, after
 * appending the message, as the bus delivered it, to a file as one JSON line.
 * The bus keeps the types it parsed from the caller's JSON (numbers, booleans,
 * strings) and the order of the fields, so the line shows both.
 *
 *   velad -s SOCKET -o FILE
 *
 * It prints "registered" once the object is on the bus, so a test can start
 * its callers only then, and runs until it gets SIGTERM or SIGINT.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#include <libubus.h>

static int record_fd = -1;

/* What the router's object takes; listed by `ubus -v list velad`. Calls are
 * recorded whole, whatever they carry, so a stray field shows too. */
static const struct blobmsg_policy notify_policy[] = {
	{ .name = "nid", .type = BLOBMSG_TYPE_INT32 },
	{ .name = "type", .type = BLOBMSG_TYPE_BOOL },
	{ .name = "pn1", .type = BLOBMSG_TYPE_STRING },
	{ .name = "pv1", .type = BLOBMSG_TYPE_STRING },
	{ .name = "pn2", .type = BLOBMSG_TYPE_STRING },
	{ .name = "pv2", .type = BLOBMSG_TYPE_STRING },
	{ .name = "pn3", .type = BLOBMSG_TYPE_STRING },
	{ .name = "pv3", .type = BLOBMSG_TYPE_STRING },
};

/* One write(2) per line on an O_APPEND descriptor, so lines never mix. */
static int append_line(const char *text)
{
	size_t length = strlen(text);
	char *line = malloc(length + 1);
	ssize_t written;

	if (!line)
		return -1;
	memcpy(line, text, length);
	line[length] = '\n';
	written = write(record_fd, line, length + 1);
	free(line);
	return written == (ssize_t)(length + 1) ? 0 : -1;
}

static int notify(struct ubus_context *ctx, struct ubus_object *obj,
		  struct ubus_request_data *req, const char *method,
		  struct blob_attr *msg)
{
	char *text = blobmsg_format_json(msg, true);
	int failed;

	(void)ctx;
	(void)obj;
	(void)req;
	(void)method;
	if (!text)
		return UBUS_STATUS_INVALID_ARGUMENT;
	failed = append_line(text);
	free(text);
	/* A lost record must fail the call, so the caller's test sees it. */
	return failed ? UBUS_STATUS_SYSTEM_ERROR : UBUS_STATUS_OK;
}

static const struct ubus_method velad_methods[] = {
	UBUS_METHOD("notify", notify, notify_policy),
};

static struct ubus_object_type velad_type = UBUS_OBJECT_TYPE("velad", velad_methods);

static struct ubus_object velad_object = {
	.name = "velad",
	.type = &velad_type,
	.methods = velad_methods,
	.n_methods = ARRAY_SIZE(velad_methods),
};

/* The bus daemon may still be setting up its socket: try for at most 5 s. */
static struct ubus_context *connect_bus(const char *socket_path)
{
	for (int attempt = 0; attempt < 250; attempt++) {
		struct ubus_context *ctx = ubus_connect(socket_path);

		if (ctx)
			return ctx;
		usleep(20000);
	}
	return NULL;
}

int main(int argc, char **argv)
{
	const char *socket_path = NULL, *record_path = NULL;
	struct ubus_context *ctx;
	int option, status;

	while ((option = getopt(argc, argv, "s:o:")) != -1) {
		switch (option) {
		case 's':
			socket_path = optarg;
			break;
		case 'o':
			record_path = optarg;
			break;
		default:
			return 2;
		}
	}
	if (!socket_path || !record_path) {
		fprintf(stderr, "usage: velad -s SOCKET -o FILE\n");
		return 2;
	}
	record_fd = open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (record_fd < 0) {
		fprintf(stderr, "velad: %s: %s\n", record_path, strerror(errno));
		return 1;
	}

	uloop_init();
	ctx = connect_bus(socket_path);
	if (!ctx) {
		fprintf(stderr, "velad: cannot connect to %s\n", socket_path);
		return 1;
	}
	ubus_add_uloop(ctx);
	status = ubus_add_object(ctx, &velad_object);
	if (status) {
		fprintf(stderr, "velad: cannot register: %s\n", ubus_strerror(status));
		return 1;
	}
	printf("registered\n");
	fflush(stdout);

	uloop_run();
	ubus_free(ctx);
	uloop_done();
	close(record_fd);
	return 0;
}
