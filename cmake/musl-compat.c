/* What the compiler's libstdc++.a and libgcc_eh.a, built against glibc,
 * take from glibc beyond the C library that musl has too. Linked into
 * every program of a musl build (cmake/linux-musl.cmake). */
#define _GNU_SOURCE
#include <link.h>
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <time.h>

/* libstdc++ skips atomic reference counts when this says one thread; saying
 * "maybe more" is always right. */
char __libc_single_threaded = 0;

/* musl has it too, but hidden in libc.so; its libc.a's own wins over this. */
__attribute__((weak)) size_t __strftime_l(char* s, size_t n, const char* format, const struct tm* tm, locale_t locale) {
  return strftime_l(s, n, format, tm, locale);
}

/* aarch64's libgcc asks it whether the processor has the LSE atomics. */
__attribute__((weak)) unsigned long __getauxval(unsigned long type) { return getauxval(type); }

/* The unwinder asks glibc which loaded object holds an address and where
 * its unwind table (PT_GNU_EH_FRAME) is, and has no other way once it
 * finds this function; musl's dl_iterate_phdr tells the same. The layout
 * is glibc's on the processors built here (no data base, no count). */
struct dl_find_object {
  unsigned long long dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  void* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long reserved[7];
};

struct lookup {
  uintptr_t address;
  struct dl_find_object* result;
  int found;
};

static int find_object(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct lookup* lookup = data;
  uintptr_t start = UINTPTR_MAX, end = 0;
  void* eh_frame = NULL;
  int inside = 0;
  for (size_t i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    const uintptr_t from = info->dlpi_addr + segment->p_vaddr;
    if (segment->p_type == PT_LOAD) {
      if (from < start) start = from;
      if (from + segment->p_memsz > end) end = from + segment->p_memsz;
      if (lookup->address >= from && lookup->address < from + segment->p_memsz) inside = 1;
    } else if (segment->p_type == PT_GNU_EH_FRAME) {
      eh_frame = (void*)from;
    }
  }
  if (!inside) return 0;
  lookup->result->dlfo_flags = 0;
  lookup->result->dlfo_map_start = (void*)start;
  lookup->result->dlfo_map_end = (void*)end;
  lookup->result->dlfo_link_map = NULL;
  lookup->result->dlfo_eh_frame = eh_frame;
  lookup->found = 1;
  return 1;
}

int _dl_find_object(void* address, struct dl_find_object* result) {
  struct lookup lookup = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(find_object, &lookup);
  return lookup.found ? 0 : -1;
}
