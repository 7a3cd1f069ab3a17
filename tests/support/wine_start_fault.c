/* Preloaded into Wine's loader (LD_PRELOAD) by the start-fault check of
 * scripts/wine-checks.sh: makes the first start of a Windows program fail
 * the way Wine's own start sometimes fails, so that the launcher's retry can
 * be seen working on demand.
 *
 * Wine's loader maps the shared user data at 0x7ffe0000 early in its start.
 * When the C library's heap already lies there (it starts at a random
 * address), the map fails, Wine prints "failed to map the shared user data:
 * c0000018" and exits with code 1 before the program runs. Taking that
 * address here, before the loader's main, gives exactly that failure.
 *
 * Only the first start under QEL_WINE_START_FAULT_DIR fails: the first
 * loader process to get there writes its pid into DIR/tripped. The loader
 * executes itself once more at start-up (same pid), so a process whose pid
 * is the one written trips again; every other start runs normally. Nothing
 * is printed: the loader's own line must be the only one. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static int is_wine_loader(void) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 0;
  exe[n] = '\0';
  const char* slash = strrchr(exe, '/');
  const char* base = slash ? slash + 1 : exe;
  return strcmp(base, "wine64") == 0 || strcmp(base, "wine") == 0;
}

/* Whether this process is the first start: it claims DIR/tripped, or the
 * claim there already names it. */
static int first_start(const char* dir) {
  char path[4096];
  char mine[32];
  snprintf(path, sizeof path, "%s/tripped", dir);
  snprintf(mine, sizeof mine, "%ld", (long)getpid());
  int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd >= 0) {
    const ssize_t w = write(fd, mine, strlen(mine));
    close(fd);
    return w == (ssize_t)strlen(mine);
  }
  char claim[32] = {0};
  fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  const ssize_t r = read(fd, claim, sizeof claim - 1);
  close(fd);
  return r > 0 && strcmp(claim, mine) == 0;
}

__attribute__((constructor)) static void take_shared_user_data_address(void) {
  const char* dir = getenv("QEL_WINE_START_FAULT_DIR");
  if (!dir || !is_wine_loader() || !first_start(dir)) return;
  (void)mmap((void*)0x7ffe0000, 0x10000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
             -1, 0);
}
