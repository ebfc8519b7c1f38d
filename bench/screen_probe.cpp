// Samples the X screen every few milliseconds and writes each frame that differs from the one
// before it, with its CLOCK_MONOTONIC time, so a benchmark can tell when a window first showed
// a page and when it reached its settled look. Uses MIT-SHM when the server offers it.
//
// Usage: plovex_screen_probe OUT_FILE SECONDS [STEP_PIXELS]
// OUT_FILE: a header "PLOVEXPROBE w h step\n", then per frame a double (seconds) and w*h RGB
// triples of the sampled grid. Ends after SECONDS or on SIGTERM/SIGINT.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_FILE SECONDS [STEP_PIXELS]\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  const int step = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  std::signal(SIGTERM, [](int) { stopRequested = 1; });
  std::signal(SIGINT, [](int) { stopRequested = 1; });

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "plovex_screen_probe: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  const int cols = width / step;
  const int rows = height / step;

  XShmSegmentInfo shm{};
  XImage* shmImage = nullptr;
  if (XShmQueryExtension(display)) {
    shmImage = XShmCreateImage(display, DefaultVisual(display, screen),
                               static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                               nullptr, &shm, static_cast<unsigned>(width),
                               static_cast<unsigned>(height));
    if (shmImage != nullptr) {
      shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shmImage->bytes_per_line) * height,
                         IPC_CREAT | 0600);
      shm.shmaddr = shmImage->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
      shm.readOnly = False;
      if (shm.shmid < 0 || !XShmAttach(display, &shm)) {
        XDestroyImage(shmImage);
        shmImage = nullptr;
      }
      XSync(display, False);
      if (shm.shmid >= 0) shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once both detach
    }
  }

  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "PLOVEXPROBE %d %d %d\n", cols, rows, step);
  // Announces readiness on stdout so the caller starts its clock after the probe runs.
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<unsigned char> frame(static_cast<size_t>(cols) * rows * 3);
  std::vector<unsigned char> previous;
  const double end = monotonicSeconds() + seconds;
  while (!stopRequested && monotonicSeconds() < end) {
    const double t = monotonicSeconds();
    XImage* image = shmImage;
    if (shmImage != nullptr) {
      XShmGetImage(display, root, shmImage, 0, 0, AllPlanes);
    } else {
      image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width),
                        static_cast<unsigned>(height), AllPlanes, ZPixmap);
    }
    if (image == nullptr) break;
    size_t i = 0;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        const unsigned long pixel = XGetPixel(image, x * step + step / 2, y * step + step / 2);
        frame[i++] = static_cast<unsigned char>((pixel >> 16) & 0xff);
        frame[i++] = static_cast<unsigned char>((pixel >> 8) & 0xff);
        frame[i++] = static_cast<unsigned char>(pixel & 0xff);
      }
    }
    if (image != shmImage) XDestroyImage(image);
    if (frame != previous) {
      std::fwrite(&t, sizeof t, 1, out);
      std::fwrite(frame.data(), 1, frame.size(), out);
      previous = frame;
    }
    timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
  }
  std::fclose(out);
  if (shmImage != nullptr) {
    XShmDetach(display, &shm);
    XDestroyImage(shmImage);
    shmdt(shm.shmaddr);
  }
  XCloseDisplay(display);
  return 0;
}
