#pragma once
#include <QImage>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An immutable picture (preview, sprite, screenshot). Cheap to copy.
class Image {
 public:
  Image() = default;
  explicit Image(QImage image) : image_(std::move(image)) {}

  static std::optional<Image> fromFile(const std::string& path);
  static std::optional<Image> fromBytes(const std::vector<char>& bytes);

  // PNG encoding; empty when the image is null.
  std::vector<char> pngData() const;
  bool writePng(const std::string& path) const;

  bool isNull() const { return image_.isNull(); }
  int width() const { return image_.width(); }
  int height() const { return image_.height(); }
  const QImage& qimage() const { return image_; }
  bool operator==(const Image& other) const { return image_ == other.image_; }

 private:
  QImage image_;
};

}  // namespace platform
