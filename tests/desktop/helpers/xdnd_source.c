/* A drag source as a file manager is one, over the X drag-and-drop protocol (XDND, version 5):
 * it offers a text/uri-list to a window at a point, hands the list over through the XdndSelection
 * when the window asks for it, drops when the window accepts and leaves when it refuses.
 *
 *   lark_xdnd_source <window id> <root x> <root y> <uri>...
 *
 * Prints one line per step: "aware <version>", "sent <bytes>" for every hand-over,
 * "status accepted|refused", then "finished accepted|refused" after a drop or "left".
 * Exits 0 when the exchange ran to its end, 1 when the window broke off or never answered. */

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static Display* display;
static Window source;
static Atom xdndAware, xdndEnter, xdndPosition, xdndStatus, xdndDrop, xdndFinished, xdndLeave,
    xdndSelection, xdndActionCopy, uriList, targets;
static char* payload;
static size_t payloadLength;

static long millisecondsNow(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/* The next event within `limit` milliseconds; 0 when none came. */
static int nextEvent(XEvent* event, long limit) {
    const long deadline = millisecondsNow() + limit;
    for (;;) {
        if (XPending(display)) {
            XNextEvent(display, event);
            return 1;
        }
        const long left = deadline - millisecondsNow();
        if (left <= 0) return 0;
        struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, (int)left);
    }
}

static void sendMessage(Window target, Atom type, long l0, long l1, long l2, long l3, long l4) {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = target;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = l0;
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
}

/* Answers the window's request for the dragged data: the uri-list, or the list of targets. */
static void handOver(const XSelectionRequestEvent* request) {
    XSelectionEvent answer;
    memset(&answer, 0, sizeof answer);
    answer.type = SelectionNotify;
    answer.display = request->display;
    answer.requestor = request->requestor;
    answer.selection = request->selection;
    answer.target = request->target;
    answer.time = request->time;
    answer.property = None;
    const Atom property = request->property != None ? request->property : request->target;
    if (request->selection == xdndSelection && request->target == uriList) {
        XChangeProperty(display, request->requestor, property, uriList, 8, PropModeReplace,
                        (const unsigned char*)payload, (int)payloadLength);
        answer.property = property;
        printf("sent %zu\n", payloadLength);
    } else if (request->selection == xdndSelection && request->target == targets) {
        const Atom offered[] = {targets, uriList};
        XChangeProperty(display, request->requestor, property, XA_ATOM, 32, PropModeReplace,
                        (const unsigned char*)offered, 2);
        answer.property = property;
    }
    XSendEvent(display, request->requestor, False, NoEventMask, (XEvent*)&answer);
    XFlush(display);
    fflush(stdout);
}

/* A server timestamp: the time of a property change on our own window. */
static Time serverTime(void) {
    XChangeProperty(display, source, XA_WM_NAME, XA_STRING, 8, PropModeAppend,
                    (const unsigned char*)"", 0);
    XEvent event;
    while (nextEvent(&event, 2000)) {
        if (event.type == PropertyNotify && event.xproperty.window == source) {
            return event.xproperty.time;
        }
    }
    return CurrentTime;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s <window id> <root x> <root y> <uri>...\n", argv[0]);
        return 2;
    }
    const Window target = (Window)strtoul(argv[1], NULL, 0);
    const long x = strtol(argv[2], NULL, 10);
    const long y = strtol(argv[3], NULL, 10);
    for (int i = 4; i < argc; ++i) payloadLength += strlen(argv[i]) + 2;
    payload = calloc(payloadLength + 1, 1);
    for (int i = 4; i < argc; ++i) {
        strcat(payload, argv[i]);
        strcat(payload, "\r\n");
    }

    display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    xdndAware = XInternAtom(display, "XdndAware", False);
    xdndEnter = XInternAtom(display, "XdndEnter", False);
    xdndPosition = XInternAtom(display, "XdndPosition", False);
    xdndStatus = XInternAtom(display, "XdndStatus", False);
    xdndDrop = XInternAtom(display, "XdndDrop", False);
    xdndFinished = XInternAtom(display, "XdndFinished", False);
    xdndLeave = XInternAtom(display, "XdndLeave", False);
    xdndSelection = XInternAtom(display, "XdndSelection", False);
    xdndActionCopy = XInternAtom(display, "XdndActionCopy", False);
    uriList = XInternAtom(display, "text/uri-list", False);
    targets = XInternAtom(display, "TARGETS", False);

    source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, source, PropertyChangeMask);
    const Time time = serverTime();
    XSetSelectionOwner(display, xdndSelection, source, time);
    if (XGetSelectionOwner(display, xdndSelection) != source) {
        fprintf(stderr, "cannot own the drag selection\n");
        return 1;
    }

    /* the protocol version the window speaks */
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = NULL;
    if (XGetWindowProperty(display, target, xdndAware, 0, 1, False, XA_ATOM, &type, &format,
                           &count, &after, &data) != Success ||
        count != 1) {
        fprintf(stderr, "the window takes no drops (no XdndAware)\n");
        return 1;
    }
    long version = (long)*(Atom*)data;
    XFree(data);
    if (version > 5) version = 5;
    printf("aware %ld\n", version);
    fflush(stdout);

    sendMessage(target, xdndEnter, (long)source, version << 24, (long)uriList, 0, 0);
    sendMessage(target, xdndPosition, (long)source, 0, (x << 16) | (y & 0xffff), (long)time,
                (long)xdndActionCopy);

    /* the window reads the list (to decide) and answers with its status */
    int accepted = -1;
    XEvent event;
    while (accepted < 0 && nextEvent(&event, 10000)) {
        if (event.type == SelectionRequest) {
            handOver(&event.xselectionrequest);
        } else if (event.type == ClientMessage && event.xclient.message_type == xdndStatus) {
            accepted = (event.xclient.data.l[1] & 1) != 0;
        }
    }
    if (accepted < 0) {
        fprintf(stderr, "no status from the window\n");
        return 1;
    }
    printf("status %s\n", accepted ? "accepted" : "refused");
    fflush(stdout);
    if (!accepted) {
        sendMessage(target, xdndLeave, (long)source, 0, 0, 0, 0);
        printf("left\n");
        return 0;
    }

    sendMessage(target, xdndDrop, (long)source, 0, (long)time, 0, 0);
    while (nextEvent(&event, 10000)) {
        if (event.type == SelectionRequest) {
            handOver(&event.xselectionrequest);
        } else if (event.type == ClientMessage && event.xclient.message_type == xdndFinished) {
            const int done = version < 5 || (event.xclient.data.l[1] & 1) != 0;
            printf("finished %s\n", done ? "accepted" : "refused");
            return 0;
        }
    }
    fprintf(stderr, "the window never finished the drop\n");
    return 1;
}
