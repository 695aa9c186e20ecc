// Saves the X screen of $DISPLAY as a PNG: the demo's picture of the application under Xvfb, whose
// screen is as large as the window. With --wait it first waits, a bounded time, for something to be
// drawn (the empty screen of Xvfb is black).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool somethingDrawn(const QImage& image) {
    if (image.isNull()) return false;
    QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    return centre != QColor(Qt::black);
}

}  // namespace

int main(int argc, char** argv) {
    double waitSeconds = 0;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--wait" && i + 1 < argc)
            waitSeconds = std::atof(argv[++i]);
        else
            path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "usage: %s [--wait SECONDS] OUTPUT.png\n", argv[0]);
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "no screen\n");
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    QImage image = screen->grabWindow(0).toImage();
    while (!somethingDrawn(image) && timer.elapsed() < waitSeconds * 1000) {
        QThread::msleep(100);
        QCoreApplication::processEvents();
        image = screen->grabWindow(0).toImage();
    }
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    return somethingDrawn(image) ? 0 : 3;
}
