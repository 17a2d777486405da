/* Starts a program, waits for its visible top-level window named NAME, then for the first
 * pixel that is not the blank background; prints the milliseconds from the start to each. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static Window find(Display* d, Window w, const char* name) {
    char* n = NULL;
    XWindowAttributes a;
    if (XFetchName(d, w, &n) && n) {
        int hit = strcmp(n, name) == 0;
        XFree(n);
        if (hit && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.width > 100)
            return w;
    }
    Window root, parent, *kids = NULL;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &kids, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) found = find(d, kids[i], name);
        if (kids) XFree(kids);
    }
    return found;
}

static int painted(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return 0;
    XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return 0;
    unsigned long first = XGetPixel(img, 0, 0);
    int seen = 0;
    for (int y = 0; y < a.height && !seen; y += 2)
        for (int x = 0; x < a.width && !seen; x += 2) {
            unsigned long p = XGetPixel(img, x, y);
            if (p != first) seen = 1;
        }
    XDestroyImage(img);
    return seen;
}

/* Windows come and go while we walk the tree: ignore errors about vanished ones. */
static int ignore_errors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: first_paint NAME PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) return 2;
    XSetErrorHandler(ignore_errors);
    double start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        /* Our stdout is the caller's pipe: the program must not hold it open. */
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    Window w = 0;
    double mapped = 0, paint = 0;
    while (now_ms() - start < 30000) {
        if (!w && (w = find(d, DefaultRootWindow(d), argv[1]))) mapped = now_ms() - start;
        if (w && painted(d, w)) {
            paint = now_ms() - start;
            break;
        }
        usleep(2000);
    }
    printf("%d %.1f %.1f\n", (int)pid, mapped, paint);
    fflush(stdout);
    return paint > 0 ? 0 : 1;
}
