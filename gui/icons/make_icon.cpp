// Renders the SVG icon to the six sizes and packs them, PNG-coded, into one ICO file; with a
// folder, also writes each size there as zemtra-proxy-<size>.png for the desktop's icon theme.
// Usage: zemtra-make-icon <icon.svg> <out.ico> [png-folder]
#include <cstdio>

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

namespace {

void putU16(QByteArray& out, quint16 v) {
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
}
void putU32(QByteArray& out, quint32 v) {
    putU16(out, quint16(v & 0xffff));
    putU16(out, quint16(v >> 16));
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s icon.svg out.ico [png-folder]\n", argv[0]);
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "%s: not a readable SVG\n", argv[1]);
        return 1;
    }
    const int sizes[] = {256, 128, 64, 48, 32, 16};
    QList<QByteArray> images;
    for (int size : sizes) {
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        svg.render(&painter);
        painter.end();
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        images.append(png);
        if (argc == 4) {
            QFile file(QString::fromLocal8Bit(argv[3]) + QStringLiteral("/zemtra-proxy-%1.png").arg(size));
            if (!file.open(QIODevice::WriteOnly) || file.write(png) != png.size()) {
                std::fprintf(stderr, "%s: cannot write\n", qPrintable(file.fileName()));
                return 1;
            }
        }
    }
    // ICONDIR, then one ICONDIRENTRY per image, then the images.
    QByteArray ico;
    putU16(ico, 0);
    putU16(ico, 1);
    putU16(ico, quint16(images.size()));
    quint32 offset = 6 + 16 * quint32(images.size());
    for (qsizetype i = 0; i < images.size(); ++i) {
        const int size = sizes[i];
        ico.append(char(size >= 256 ? 0 : size));  // 0 stands for 256
        ico.append(char(size >= 256 ? 0 : size));
        ico.append(char(0));  // no palette
        ico.append(char(0));
        putU16(ico, 1);   // planes
        putU16(ico, 32);  // bits per pixel
        putU32(ico, quint32(images[i].size()));
        putU32(ico, offset);
        offset += quint32(images[i].size());
    }
    for (const QByteArray& png : images) ico.append(png);
    QFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly) || out.write(ico) != ico.size()) {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    return 0;
}
