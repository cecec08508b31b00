#pragma once
// Small value types for the renderer's coordinate changes: column-major 4×4
// matrices (the layout glUniformMatrix4fv takes with transpose false) and
// three- and four-component vectors. Every operation is pure.
#include <cmath>

namespace render {

template <class T>
struct Vector3 {
  T x{}, y{}, z{};
  friend Vector3 operator+(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend Vector3 operator-(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend bool operator==(const Vector3&, const Vector3&) = default;
};

template <class T>
struct Vector4 {
  T x{}, y{}, z{}, w{};
  friend bool operator==(const Vector4&, const Vector4&) = default;
};

// Element (row r, column c) is _data[4c + r]; the named fields read
// row letter then column letter, so the translation is xw, yw, zw.
template <class T>
struct Matrix4 {
  union {
    T _data[16];
    struct {
      T xx, yx, zx, wx;
      T xy, yy, zy, wy;
      T xz, yz, zz, wz;
      T xw, yw, zw, ww;
    };
  };

  Matrix4() : _data{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}
  Matrix4(const Matrix4& o) { for (int i = 0; i < 16; ++i) _data[i] = o._data[i]; }
  Matrix4& operator=(const Matrix4& o) {
    for (int i = 0; i < 16; ++i) _data[i] = o._data[i];
    return *this;
  }

  static Matrix4 diagonal(T a, T b, T c, T d) {
    Matrix4 m;
    m.xx = a;
    m.yy = b;
    m.zz = c;
    m.ww = d;
    return m;
  }
  static Matrix4 translation(T tx, T ty, T tz) {
    Matrix4 m;
    m.xw = tx;
    m.yw = ty;
    m.zw = tz;
    return m;
  }
  // Columns given in order (each as x, y, z, w).
  static Matrix4 fromColumns(const Vector4<T>& c0, const Vector4<T>& c1, const Vector4<T>& c2, const Vector4<T>& c3) {
    Matrix4 m;
    const Vector4<T>* cols[4] = {&c0, &c1, &c2, &c3};
    for (int c = 0; c < 4; ++c) {
      m._data[4 * c + 0] = cols[c]->x;
      m._data[4 * c + 1] = cols[c]->y;
      m._data[4 * c + 2] = cols[c]->z;
      m._data[4 * c + 3] = cols[c]->w;
    }
    return m;
  }

  T at(int row, int col) const { return _data[4 * col + row]; }
};

// A·B: B is applied first.
template <class T>
Matrix4<T> operator*(const Matrix4<T>& a, const Matrix4<T>& b) {
  Matrix4<T> out;
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      T sum = 0;
      for (int k = 0; k < 4; ++k) sum += a._data[4 * k + r] * b._data[4 * c + k];
      out._data[4 * c + r] = sum;
    }
  }
  return out;
}

// M·v with all four components; no division by w.
template <class T>
Vector4<T> operator*(const Matrix4<T>& m, const Vector4<T>& v) {
  const T* d = m._data;
  return {d[0] * v.x + d[4] * v.y + d[8] * v.z + d[12] * v.w, d[1] * v.x + d[5] * v.y + d[9] * v.z + d[13] * v.w,
          d[2] * v.x + d[6] * v.y + d[10] * v.z + d[14] * v.w, d[3] * v.x + d[7] * v.y + d[11] * v.z + d[15] * v.w};
}

// The upper-left 3×3 part applied to v (a direction: translation ignored).
template <class T>
Vector3<T> transformDirection(const Matrix4<T>& m, const Vector3<T>& v) {
  const T* d = m._data;
  return {d[0] * v.x + d[4] * v.y + d[8] * v.z, d[1] * v.x + d[5] * v.y + d[9] * v.z,
          d[2] * v.x + d[6] * v.y + d[10] * v.z};
}

template <class T>
Vector3<T> cross(const Vector3<T>& a, const Vector3<T>& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

template <class T>
T dot(const Vector3<T>& a, const Vector3<T>& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

template <class T>
Vector3<T> normalized(const Vector3<T>& v) {
  const T len = std::sqrt(dot(v, v));
  return {v.x / len, v.y / len, v.z / len};
}

// Inverse of a rotation followed by a translation: transpose the rotation,
// translation −Rᵀ·t. M's bottom row is not read.
template <class T>
Matrix4<T> rigidInverse(const Matrix4<T>& m) {
  const Vector3<T> t{m.xw, m.yw, m.zw};
  const Vector3<T> c0{m.xx, m.yx, m.zx}, c1{m.xy, m.yy, m.zy}, c2{m.xz, m.yz, m.zz};
  Matrix4<T> out;
  // Row i of the result is column i of M.
  out.xx = c0.x, out.xy = c0.y, out.xz = c0.z;
  out.yx = c1.x, out.yy = c1.y, out.yz = c1.z;
  out.zx = c2.x, out.zy = c2.y, out.zz = c2.z;
  out.xw = -dot(t, c0);
  out.yw = -dot(t, c1);
  out.zw = -dot(t, c2);
  out.wx = 0, out.wy = 0, out.wz = 0, out.ww = 1;
  return out;
}

// World to camera for a camera at eye looking at centre; the camera looks
// along −z with y up.
template <class T>
Matrix4<T> lookAt(const Vector3<T>& eye, const Vector3<T>& centre, const Vector3<T>& up) {
  const Vector3<T> z = normalized(eye - centre);
  const Vector3<T> x = normalized(cross(up, z));
  const Vector3<T> y = normalized(cross(z, x));
  const Matrix4<T> frame =
      Matrix4<T>::fromColumns({x.x, x.y, x.z, 0}, {y.x, y.y, y.z, 0}, {z.x, z.y, z.z, 0}, {eye.x, eye.y, eye.z, 1});
  return rigidInverse(frame);
}

using Matrix4f = Matrix4<float>;
using Vector3f = Vector3<float>;
using Vector4f = Vector4<float>;

}  // namespace render
