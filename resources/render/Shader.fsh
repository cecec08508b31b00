// Slice whose samples all fit in 12 bits: L = low byte, A = bits 8..11
// shifted left four, so L + 16·A = sample/255, also after the hardware's
// linear filtering. The window arrives in those units (bounds / 255).
// Slices with wider samples go through WholeSampleShader instead.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
precision highp sampler2D;
#else
precision mediump float;
#endif

uniform sampler2D marker;
uniform float minColor;  // lower window bound / 255
uniform float maxColor;  // upper window bound / 255
uniform float inverted;  // 1.0 for MONOCHROME1
varying vec2 v_texCoord;

void main() {
  vec4 texel = texture2D(marker, v_texCoord);
  float c = texel.r + 16.0 * texel.a;
  float g = clamp((c - minColor) / (maxColor - minColor), 0.0, 1.0);
  g = mix(g, 1.0 - g, inverted);
  gl_FragColor = vec4(g, g, g, 1.0);
}
