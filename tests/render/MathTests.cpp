/*
 * Tests the 4×4 float matrix helpers and the packing of 16-bit slices into textures. The matrix
 * tests check column-major storage, the order in which products apply, translation of points
 * versus directions, `lookAt` and `rigidInverse`, using the local helpers `expectMatrixNear`,
 * `sample` and `rigid`. The texture tests start from little-endian sample bytes. `sliceSamples`
 * reads them, `packSlice` turns them into two-byte texels in one of two packings, and
 * `windowSlice` turns them into one-byte greys. Both outputs are padded to power-of-two textures
 * whose `u` and `v` give the used fraction.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "render/Math.h"
#include "render/SliceTexture.h"

using render::Matrix4f;
using render::Vector3f;
using render::Vector4f;

namespace {

// Checks every one of the 16 storage elements; a tolerance of 0, as in the identity test, demands
// bit-exact equality.
void expectMatrixNear(const Matrix4f& a, const Matrix4f& b, float tol = 1e-5f) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a._data[i], b._data[i], tol) << "element " << i;
}

Matrix4f sample() {
  Matrix4f m;
  // Element i gets (3i - 7) / 4, so the values run from -1.75 to 9.5 in steps of 0.75; they are
  // distinct and non-symmetric, so a transposed or shuffled product would not pass.
  for (int i = 0; i < 16; ++i) m._data[i] = static_cast<float>(i * 3 - 7) / 4.0f;
  return m;
}

// A rotation about an arbitrary axis followed by a translation.
Matrix4f rigid(float angle, Vector3f axis, Vector3f t) {
  // The rotation formula below only gives an orthonormal block for a unit axis, and cases such as
  // (1, 2, 3) are not unit length.
  const Vector3f n = render::normalized(axis);
  const float c = std::cos(angle), s = std::sin(angle), k = 1 - c;
  // Each of the first three columns is the image of the x, y or z axis under a rotation by `angle`
  // about `n`. The fourth column holds the translation, and the bottom row stays 0 0 0 1, which is
  // the shape `rigidInverse` expects.
  Matrix4f m = Matrix4f::fromColumns(
      {c + n.x * n.x * k, n.y * n.x * k + n.z * s, n.z * n.x * k - n.y * s, 0},
      {n.x * n.y * k - n.z * s, c + n.y * n.y * k, n.z * n.y * k + n.x * s, 0},
      {n.x * n.z * k + n.y * s, n.y * n.z * k - n.x * s, c + n.z * n.z * k, 0}, {t.x, t.y, t.z, 1});
  return m;
}

}  // namespace

TEST(Matrix4, DefaultIsIdentityAndStorageIsColumnMajor) {
  const Matrix4f m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(m.at(r, c), r == c ? 1.0f : 0.0f);
  // Named fields alias the array in storage order.
  Matrix4f t = Matrix4f::translation(3, -4, 5.5f);
  // The translation sits in elements 12 to 14, which is the fourth column in column-major storage.
  EXPECT_EQ(t._data[12], 3);
  EXPECT_EQ(t._data[13], -4);
  EXPECT_EQ(t._data[14], 5.5f);
  EXPECT_EQ(t.xw, 3);
  EXPECT_EQ(t.yw, -4);
  EXPECT_EQ(t.zw, 5.5f);
  t.yx = 9;
  // Element 1 is row 1, column 0, so a field name reads row first, then column.
  EXPECT_EQ(t._data[1], 9);  // row y, column x
  t.xy = 8;
  EXPECT_EQ(t._data[4], 8);  // row x, column y
}

TEST(Matrix4, IdentityIsNeutralFromEitherSide) {
  const Matrix4f m = sample();
  expectMatrixNear(Matrix4f() * m, m, 0);
  expectMatrixNear(m * Matrix4f(), m, 0);
}

TEST(Matrix4, ProductAppliesRightOperandFirst) {
  const Matrix4f scale = Matrix4f::diagonal(2, 3, 4, 1);
  const Matrix4f move = Matrix4f::translation(1, 1, 1);
  const Vector4f p{1, 2, 3, 1};
  // `move` takes (1, 2, 3) to (2, 3, 4), and `scale` then gives (4, 9, 16).
  const Vector4f a = (scale * move) * p;  // move, then scale
  EXPECT_EQ(a, (Vector4f{4, 9, 16, 1}));
  // `scale` takes (1, 2, 3) to (2, 6, 12), and `move` then adds 1 to each to give (3, 7, 13).
  const Vector4f b = (move * scale) * p;  // scale, then move
  EXPECT_EQ(b, (Vector4f{3, 7, 13, 1}));
}

TEST(Matrix4, TranslationMovesPointsNotDirections) {
  struct Case {
    Vector4f in, out;
  };
  const Matrix4f t = Matrix4f::translation(10, -20, 30);
  const Case cases[] = {
      {{1, 2, 3, 1}, {11, -18, 33, 1}},
      {{0, 0, 0, 1}, {10, -20, 30, 1}},
      {{1, 2, 3, 0}, {1, 2, 3, 0}},
      {{-5, 0.5f, 7, 0}, {-5, 0.5f, 7, 0}},
  };
  // The translation column is multiplied by w, so a w = 0 direction comes out unchanged.
  for (const auto& c : cases) EXPECT_EQ(t * c.in, c.out);
}

TEST(Matrix4, LookAtDownTheZAxisIsATranslation) {
  struct Case {
    float a, b;
  };
  for (const Case c : {Case{0, 0}, Case{12.5f, -3}, Case{256, 128}}) {
    // The eye sits straight above the centre with +y up, so the rotation part is the identity and
    // only the translation by minus the eye remains.
    const Matrix4f m = render::lookAt(Vector3f{c.a, c.b, 10}, Vector3f{c.a, c.b, 0}, Vector3f{0, 1, 0});
    expectMatrixNear(m, Matrix4f::translation(-c.a, -c.b, -10));
  }
}

TEST(Matrix4, LookAtMapsEyeToOriginAndCentreOntoMinusZ) {
  const Vector3f eye{3, 4, 5}, centre{-1, 2, 0};
  const Matrix4f m = render::lookAt(eye, centre, Vector3f{0, 1, 0});
  const Vector4f e = m * Vector4f{eye.x, eye.y, eye.z, 1};
  EXPECT_NEAR(e.x, 0, 1e-5);
  EXPECT_NEAR(e.y, 0, 1e-5);
  EXPECT_NEAR(e.z, 0, 1e-5);
  const Vector4f c = m * Vector4f{centre.x, centre.y, centre.z, 1};
  const Vector3f d = eye - centre;
  EXPECT_NEAR(c.x, 0, 1e-5);
  EXPECT_NEAR(c.y, 0, 1e-5);
  // Here eye - centre is (4, 2, 5), so the centre must land at z = -√45 ≈ -6.708.
  EXPECT_NEAR(c.z, -std::sqrt(render::dot(d, d)), 1e-5);
}

TEST(Matrix4, RigidInverseUndoesRotationPlusTranslation) {
  struct Case {
    float angle;
    Vector3f axis, t;
  };
  const Case cases[] = {
      {0, {0, 0, 1}, {1, 2, 3}},
      {0.7f, {0, 0, 1}, {-4, 5, 0}},
      {1.9f, {1, 2, 3}, {100, -50, 25}},
      {-2.5f, {-1, 0.3f, 0.2f}, {0, 0, -10}},
  };
  // Both product orders are checked, so the result must be a two-sided inverse. The tolerance is
  // 1e-4 because of float trigonometry and translations up to 100.
  for (const auto& c : cases) {
    const Matrix4f f = rigid(c.angle, c.axis, c.t);
    expectMatrixNear(render::rigidInverse(f) * f, Matrix4f(), 1e-4f);
    expectMatrixNear(f * render::rigidInverse(f), Matrix4f(), 1e-4f);
  }
}

TEST(Matrix4, RigidInverseIgnoresBottomRow) {
  Matrix4f f = rigid(0.3f, {0, 1, 0}, {1, 2, 3});
  // This bottom row is not rigid, yet the inverse below still ends in 0 0 0 1.
  f.wx = 7, f.wy = 8, f.wz = 9, f.ww = 5;
  const Matrix4f inv = render::rigidInverse(f);
  EXPECT_EQ(inv.wx, 0);
  EXPECT_EQ(inv.wy, 0);
  EXPECT_EQ(inv.wz, 0);
  EXPECT_EQ(inv.ww, 1);
}

// --- slice texture packing ---

TEST(SliceTexture, KeepsAllSixteenBitsOrPacksTwelveForHardwareFiltering) {
  using render::Packing;
  struct Case {
    std::uint16_t sample;
    Packing packing;
    std::uint8_t l, a;
  };
  const Case cases[] = {
      {0x0ABC, Packing::Low12, 0xBC, 0xA0},  // L + 16·A = sample (in 1/255)
      {0x0FFF, Packing::Low12, 0xFF, 0xF0},
      {0x0000, Packing::Low12, 0x00, 0x00},
      {0x1000, Packing::Whole16, 0x00, 0x10},  // bits above 11: all 16 bits kept
      {0x1234, Packing::Whole16, 0x34, 0x12},
      {0xFFFF, Packing::Whole16, 0xFF, 0xFF},  // -1 of a signed series
      {0x8000, Packing::Whole16, 0x00, 0x80},
  };
  for (const auto& c : cases) {
    // The low byte comes first, as in the stored slice files.
    const std::vector<char> file = {static_cast<char>(c.sample & 0xFF), static_cast<char>(c.sample >> 8)};
    const auto samples = render::sliceSamples(file, 1, 1);
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->front(), c.sample);
    const auto packed = render::packSlice(*samples, 1, 1);
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->bytesPerTexel, 2);
    EXPECT_EQ(packed->packing, c.packing) << std::hex << c.sample;
    EXPECT_EQ(packed->texels[0], c.l) << std::hex << c.sample;
    EXPECT_EQ(packed->texels[1], c.a) << std::hex << c.sample;
  }
  // One sample beyond 12 bits decides for the whole slice.
  const auto mixed = render::packSlice({0x0ABC, 0x1000}, 2, 1);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->packing, Packing::Whole16);
  EXPECT_EQ(mixed->texels[1], 0x0A);
}

// Each texture side is the next power of two at or above the image side, and u and v are image
// side over texture side. For example, 320 / 512 = 0.625 and 260 / 512 = 0.5078125, and 1025 rows
// need 2048.
TEST(SliceTexture, PadsToPowersOfTwoWithExtent) {
  struct Case {
    int w, h, tw, th;
    float u, v;
  };
  const Case cases[] = {
      {512, 512, 512, 512, 1, 1},
      {320, 260, 512, 512, 0.625f, 0.5078125f},
      {512, 157, 512, 256, 1, 157.0f / 256},
      {1, 1, 1, 1, 1, 1},
      {3, 5, 4, 8, 0.75f, 0.625f},
      {1024, 1025, 1024, 2048, 1, 1025.0f / 2048},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint16_t> samples(static_cast<std::size_t>(c.w) * c.h, 1);
    // The windowed result is padded the same way; its texel count times `bytesPerTexel` must match
    // the buffer size exactly.
    for (const auto& p : {render::packSlice(samples, c.w, c.h),
                          render::windowSlice(samples, c.w, c.h, {0, 10}, false, false)}) {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->textureWidth, c.tw) << c.w << "x" << c.h;
      EXPECT_EQ(p->textureHeight, c.th) << c.w << "x" << c.h;
      EXPECT_FLOAT_EQ(p->u, c.u);
      EXPECT_FLOAT_EQ(p->v, c.v);
      EXPECT_EQ(p->texels.size(), static_cast<std::size_t>(c.tw) * c.th * p->bytesPerTexel);
    }
  }
}

TEST(SliceTexture, RowsLandAtPitchAndPaddingIsZero) {
  const int w = 3, h = 2;
  std::vector<std::uint16_t> samples;
  for (int i = 0; i < w * h; ++i) samples.push_back(static_cast<std::uint16_t>(i + 1));
  const auto p = render::packSlice(samples, w, h);
  // Window 0..255: each sample's grey is its value.
  const auto g = render::windowSlice(samples, w, h, {127.5, 255}, false, false);
  ASSERT_TRUE(p && g);
  ASSERT_EQ(p->textureWidth, 4);
  for (int r = 0; r < p->textureHeight; ++r) {
    for (int c = 0; c < p->textureWidth; ++c) {
      const int expected = (r < h && c < w) ? r * w + c + 1 : 0;
      // Packed texels take two bytes each, so the low byte of texel (r, c) sits at offset (r·4 +
      // c)·2. Column 3 is padding and must hold zeros in both buffers.
      EXPECT_EQ(p->texels[(r * 4 + c) * 2], expected) << r << "," << c;
      EXPECT_EQ(g->texels[r * 4 + c], expected) << r << "," << c;
    }
  }
}

TEST(SliceTexture, ShortOrEmptyFileIsNoSlice) {
  const int w = 4, h = 4;
  // Two full rows plus half a sample row: 2*8 + 3 bytes.
  EXPECT_FALSE(render::sliceSamples(std::vector<char>(2 * w * 2 + 3, 0x11), w, h));
  EXPECT_FALSE(render::sliceSamples(std::vector<char>(w * h * 2 - 1, 0x11), w, h));
  EXPECT_FALSE(render::sliceSamples({}, w, h));
  // Trailing bytes beyond the image are ignored.
  const auto longer = render::sliceSamples(std::vector<char>(w * h * 2 + 6, 0x11), w, h);
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->size(), 16u);
  EXPECT_EQ(longer->back(), 0x1111);
}

TEST(SliceTexture, RejectsEmptySizes) {
  const std::vector<char> file(8, 0);
  const std::vector<std::uint16_t> samples(4, 0);
  // The buffers are not empty, so only the zero or negative side can cause the rejection.
  for (const auto& [w, h] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-1, 4}}) {
    EXPECT_FALSE(render::sliceSamples(file, w, h));
    EXPECT_FALSE(render::packSlice(samples, w, h));
    EXPECT_FALSE(render::windowSlice(samples, w, h, {0, 1}, false, false));
  }
}

TEST(SliceTexture, CpuWindowingGivesTheGreyOfEachStoredValue) {
  struct Case {
    std::uint16_t sample;
    bool isSigned, inverted;
    render::Window window;
    int grey;
  };
  const Case cases[] = {
      {static_cast<std::uint16_t>(-1000), true, false, {40, 400}, 0},      // air under soft tissue: black
      {static_cast<std::uint16_t>(-1000), false, false, {40, 400}, 255},   // the same bits unsigned: 64536
      {40, true, false, {40, 400}, 128},
      {240, true, false, {40, 400}, 255},
      {10000, false, false, {10000, 2000}, 128},                           // 16-bit MR sample
      {0x8000, true, false, {-32768, 1}, 128},
      {0, false, true, {0, 2}, 127},                                       // MONOCHROME1: 255 - 128
      {65535, false, true, {0, 2}, 0},
  };
  for (const auto& c : cases) {
    const auto g = render::windowSlice({c.sample}, 1, 1, c.window, c.isSigned, c.inverted);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->texels[0], c.grey) << c.sample << (c.isSigned ? " signed" : " unsigned");
  }
}
