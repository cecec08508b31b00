// Windowing pass over a slice of whole 16-bit samples (L = low byte,
// A = high byte), one fragment per texel: rebuild the stored value, two's
// complement for signed series, and window it (bounds in stored units).
// The result is a grey texture the picture samples like any other.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
precision highp sampler2D;
#else
precision mediump float;
#endif

uniform sampler2D marker;
uniform float minColor;       // lower window bound, stored units
uniform float maxColor;       // upper window bound, stored units
uniform float signedSamples;  // 1.0 for Pixel Representation 1
uniform float inverted;       // 1.0 for MONOCHROME1
varying vec2 v_texCoord;

void main() {
  vec4 t = texture2D(marker, v_texCoord);
  // L·255 + A·255·256, rounded once: the exact 16-bit value.
  float v = floor(dot(t.ra, vec2(255.0, 65280.0)) + 0.5);
  v -= signedSamples * step(32768.0, v) * 65536.0;
  float g = clamp((v - minColor) / (maxColor - minColor), 0.0, 1.0);
  g = mix(g, 1.0 - g, inverted);
  gl_FragColor = vec4(g, g, g, 1.0);
}
