// render_icon: draws one SVG file into a square PNG at build time, so the
// installed icon theme gets bitmap sizes without a separate rasteriser.
//
//   render_icon <in.svg> <size> <out.png>
//
// Exits 0 on success, 1 on a bad argument, 2 when the SVG cannot be read, 3
// when the PNG cannot be written. Needs no display: it paints into a QImage.

#include <QtCore/QSaveFile>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: render_icon <in.svg> <size> <out.png>\n");
    return 1;
  }
  const int size = std::atoi(argv[2]);
  if (size < 1 || size > 4096) {
    std::fprintf(stderr, "render_icon: bad size \"%s\"\n", argv[2]);
    return 1;
  }

  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "render_icon: cannot read %s\n", argv[1]);
    return 2;
  }

  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer.render(&painter, QRectF(0, 0, size, size));
  }

  // Written beside the target and renamed, so a failed run never leaves a
  // truncated PNG that a later build would take as up to date.
  QSaveFile out(QString::fromLocal8Bit(argv[3]));
  if (!out.open(QIODevice::WriteOnly) || !image.save(&out, "PNG") || !out.commit()) {
    std::fprintf(stderr, "render_icon: cannot write %s\n", argv[3]);
    return 3;
  }
  return 0;
}
