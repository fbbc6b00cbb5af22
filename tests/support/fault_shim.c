/* Loaded into a program under test with LD_PRELOAD: fsync() and fdatasync() fail with EIO, as on
 * a disk that loses the write, for every file whose path holds the text of KV_FALLA_FSYNC. Other
 * files, and every file when the variable is unset or empty, are synced as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int chosen(int fd)
{
    const char* text = getenv("KV_FALLA_FSYNC");
    if (!text || !*text) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return 0;
    path[n] = '\0';
    return strstr(path, text) != NULL;
}

/* The next definition of the call: the C library's. */
static int next(const char* name, int fd)
{
    int (*real)(int);
    void* symbol = dlsym(RTLD_NEXT, name);
    memcpy(&real, &symbol, sizeof real);
    return real(fd);
}

int fsync(int fd)
{
    if (chosen(fd)) {
        errno = EIO;
        return -1;
    }
    return next("fsync", fd);
}

int fdatasync(int fd)
{
    if (chosen(fd)) {
        errno = EIO;
        return -1;
    }
    return next("fdatasync", fd);
}
