// Slice: rebuild each stored sample from the luminance-alpha texel and
// apply the window, given in stored units. Two packings:
// - 12 bits (every sample of the slice below 4096): L = low byte, A = bits
//   8..11 shifted left four, so L + 16·A = sample/255, also after the
//   hardware's linear filtering;
// - whole 16 bits: L = low byte, A = high byte, two's complement for signed
//   series; sampled texel by texel (the hardware can't blend a value split
//   over two channels) and interpolated bilinearly here.
// Needs highp: the renderer picks the CPU-windowed program where the
// fragment stage has none.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
precision highp sampler2D;
#else
precision mediump float;
#endif

uniform sampler2D marker;
uniform float minColor;       // lower window bound, stored units
uniform float maxColor;       // upper window bound, stored units
uniform float minColor255;    // the same bounds divided by 255 (12-bit packing)
uniform float maxColor255;
uniform float signedSamples;  // 1.0 for Pixel Representation 1
uniform float inverted;       // 1.0 for MONOCHROME1
uniform float wholeSamples;   // 1.0 for the 16-bit packing
uniform vec2 textureSize;     // texels
varying vec2 v_texCoord;

float sampleAt(vec2 texel) {
  vec4 t = texture2D(marker, (texel + 0.5) / textureSize);
  float v = floor(t.a * 255.0 + 0.5) * 256.0 + floor(t.r * 255.0 + 0.5);
  return v - signedSamples * step(32768.0, v) * 65536.0;
}

float wholeSample() {
  vec2 p = v_texCoord * textureSize - 0.5;
  vec2 base = floor(p);
  vec2 f = p - base;
  float top = mix(sampleAt(base), sampleAt(base + vec2(1.0, 0.0)), f.x);
  float bottom = mix(sampleAt(base + vec2(0.0, 1.0)), sampleAt(base + vec2(1.0, 1.0)), f.x);
  return mix(top, bottom, f.y);
}

void main() {
  float g;
  if (wholeSamples > 0.5) {
    g = (wholeSample() - minColor) / (maxColor - minColor);
  } else {
    vec4 t = texture2D(marker, v_texCoord);
    g = (t.r + 16.0 * t.a - minColor255) / (maxColor255 - minColor255);
  }
  g = clamp(g, 0.0, 1.0);
  g = mix(g, 1.0 - g, inverted);
  gl_FragColor = vec4(g, g, g, 1.0);
}
