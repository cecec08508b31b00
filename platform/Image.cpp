/*
 * Builds Image values by loading through QImage, giving none when Qt cannot decode the file or
 * bytes. It encodes images back to PNG in memory or on disk.
 */
#include "platform/Image.h"

#include <QBuffer>

namespace platform {

std::optional<Image> Image::fromFile(const std::string& path) {
  QImage img;
  if (!img.load(QString::fromStdString(path))) return std::nullopt;
  return Image(std::move(img));
}

std::optional<Image> Image::fromBytes(const std::vector<char>& bytes) {
  QImage img;
  // QImage takes an int length, so the byte count is narrowed here.
  if (!img.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()))) {
    return std::nullopt;
  }
  return Image(std::move(img));
}

std::vector<char> Image::pngData() const {
  if (image_.isNull()) return {};
  QByteArray ba;
  QBuffer buffer(&ba);
  buffer.open(QIODevice::WriteOnly);
  image_.save(&buffer, "PNG");
  return std::vector<char>(ba.begin(), ba.end());
}

bool Image::writePng(const std::string& path) const {
  return !image_.isNull() && image_.save(QString::fromStdString(path), "PNG");
}

}  // namespace platform
