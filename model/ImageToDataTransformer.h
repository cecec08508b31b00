#pragma once
#include <optional>
#include <vector>

#include "platform/Image.h"

namespace model {

// Stores a preview image as its PNG encoding and back.
class ImageToDataTransformer {
 public:
  static bool allowsReverseTransformation() { return true; }
  static std::vector<char> transformedValue(const platform::Image& image) { return image.pngData(); }
  static std::optional<platform::Image> reverseTransformedValue(const std::vector<char>& data) {
    return platform::Image::fromBytes(data);
  }
};

}  // namespace model
