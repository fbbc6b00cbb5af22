/* Loaded into a program under test with LD_PRELOAD:
 * - fsync() and fdatasync() fail with EIO, as on a disk that loses the write, for every file whose
 *   path holds the text of KV_FALLA_FSYNC;
 * - fsync() and fdatasync() of a file whose path holds the text of KV_FSYNC_LENTO take
 *   KV_FSYNC_PAUSA_MS milliseconds (default 1000) before they flush, as on a slow disk: what a
 *   program does between writing a file and renaming it stays open that long;
 * - read() of a file whose path holds the text of KV_LECTURA_LENTA is slow, as from a share that
 *   trickles or stops answering: each read gives at most KV_LECTURA_BLOQUE bytes (default 1), and
 *   every read after the first of that descriptor waits KV_LECTURA_PAUSA_MS milliseconds first
 *   (default 1000).
 * - rename() or renameat() of a name that holds the text of KV_MATAR_AL_RENOMBRAR kills the process
 *   (SIGKILL) before the rename is made, as a kill or a power cut at that very point would.
 * Other files, and every file when a variable is unset or empty, are handled as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int chosenBy(const char* variable, int fd)
{
    const char* text = getenv(variable);
    if (!text || !*text) return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return 0;
    path[n] = '\0';
    return strstr(path, text) != NULL;
}

static int chosen(int fd) { return chosenBy("KV_FALLA_FSYNC", fd); }

static long numberOf(const char* variable, long fallback)
{
    const char* text = getenv(variable);
    return text && *text ? atol(text) : fallback;
}

static void pauseMs(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

/* The next definition of the call: the C library's. */
static int next(const char* name, int fd)
{
    if (chosenBy("KV_FSYNC_LENTO", fd)) pauseMs(numberOf("KV_FSYNC_PAUSA_MS", 1000));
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

/* Descriptors that have had their first slow read (those above the table are always paused). */
static unsigned char started[4096];

ssize_t read(int fd, void* buf, size_t count)
{
    ssize_t (*real)(int, void*, size_t);
    void* symbol = dlsym(RTLD_NEXT, "read");
    memcpy(&real, &symbol, sizeof real);
    if (!chosenBy("KV_LECTURA_LENTA", fd)) return real(fd, buf, count);
    if (fd >= (int)sizeof started || __atomic_exchange_n(&started[fd], 1, __ATOMIC_SEQ_CST))
        pauseMs(numberOf("KV_LECTURA_PAUSA_MS", 1000));
    const long block = numberOf("KV_LECTURA_BLOQUE", 1);
    if (block > 0 && count > (size_t)block) count = (size_t)block;
    return real(fd, buf, count);
}

/* Whether the program is to die at the rename of `name`. */
static void killAtRename(const char* name)
{
    const char* text = getenv("KV_MATAR_AL_RENOMBRAR");
    if (text && *text && name && strstr(name, text)) {
        kill(getpid(), SIGKILL);
        for (;;) pause();
    }
}

int rename(const char* from, const char* to)
{
    killAtRename(from);
    int (*real)(const char*, const char*);
    void* symbol = dlsym(RTLD_NEXT, "rename");
    memcpy(&real, &symbol, sizeof real);
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    killAtRename(from);
    int (*real)(int, const char*, int, const char*);
    void* symbol = dlsym(RTLD_NEXT, "renameat");
    memcpy(&real, &symbol, sizeof real);
    return real(fromDir, from, toDir, to);
}
