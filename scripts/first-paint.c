// Time from a program's start to its first painted window, seen from the X
// server as a player would see it: a mapped top-level window whose
// _NET_WM_PID is the program's and whose middle pixel is no longer black.
// The program (its output discarded) is then ended with its process group.
// Built and used by scripts/test-bundle (cc first-paint.c -lxcb).
//
// usage: first-paint DISPLAY SECONDS PROGRAM [ARG...]
// prints the milliseconds; exits 1 if nothing was painted within SECONDS.
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int painted(xcb_connection_t* c, xcb_window_t root, xcb_atom_t pid_atom, pid_t pid) {
    int found = 0;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), NULL);
    if (!tree) return 0;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        xcb_get_property_reply_t* p = xcb_get_property_reply(
            c, xcb_get_property(c, 0, kids[i], pid_atom, XCB_ATOM_CARDINAL, 0, 1), NULL);
        const int ours = p && xcb_get_property_value_length(p) == 4 &&
                         *(uint32_t*)xcb_get_property_value(p) == (uint32_t)pid;
        free(p);
        if (!ours) continue;
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), NULL);
        const int mapped = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        if (!mapped) continue;
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), NULL);
        if (!g) continue;
        xcb_get_image_reply_t* img = xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, (int16_t)(g->x + g->width / 2),
                          (int16_t)(g->y + g->height / 2), 1, 1, ~0u),
            NULL);
        free(g);
        if (img) {
            uint32_t pixel = 0;
            memcpy(&pixel, xcb_get_image_data(img), 4);
            found = (pixel & 0xffffff) != 0;
            free(img);
        }
    }
    free(tree);
    return found;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: first-paint DISPLAY SECONDS PROGRAM [ARG...]\n");
        return 2;
    }
    xcb_connection_t* c = xcb_connect(argv[1], NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "first-paint: cannot reach the X server %s\n", argv[1]);
        return 2;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), NULL);
    const xcb_atom_t pid_atom = r ? r->atom : XCB_NONE;
    free(r);
    const double limit = atof(argv[2]) * 1e3;

    const double start = now_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // The program's own chatter would bury the times.
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    int ok = 0;
    double took = 0;
    while ((took = now_ms() - start) < limit) {
        if (painted(c, root, pid_atom, pid)) {
            ok = 1;
            break;
        }
        if (waitpid(pid, NULL, WNOHANG) == pid) break;
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
    xcb_disconnect(c);
    if (!ok) {
        fprintf(stderr, "first-paint: no painted window within %s s\n", argv[2]);
        return 1;
    }
    printf("%.0f\n", took);
    return 0;
}
