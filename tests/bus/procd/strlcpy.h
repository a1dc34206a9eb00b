/* Force-included into procd's sources: this C library has no strlcpy. It
 * includes no header, so that each source still picks its own feature
 * macros (_GNU_SOURCE) before the first system header. */
#ifndef MRVN_PROCD_STRLCPY_H
#define MRVN_PROCD_STRLCPY_H

static inline __SIZE_TYPE__ strlcpy(char *destination, const char *source, __SIZE_TYPE__ size)
{
	__SIZE_TYPE__ length = __builtin_strlen(source);

	if (size) {
		__SIZE_TYPE__ copied = length < size - 1 ? length : size - 1;

		__builtin_memcpy(destination, source, copied);
		destination[copied] = '\0';
	}
	return length;
}
#endif
