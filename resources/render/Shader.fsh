// Slice: rebuild sample/255 from the luminance-alpha packing (L + 16 * A) and
// apply the window. highp where offered, for the texel too (samplers default
// to lowp): at half precision A loses a sample's worth of the high bits.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
precision highp sampler2D;
#else
precision mediump float;
#endif

uniform sampler2D marker;
uniform float minColor;
uniform float maxColor;
varying vec2 v_texCoord;

void main() {
  vec4 texel = texture2D(marker, v_texCoord);
  float c = texel.r + 16.0 * texel.a;
  float g = clamp((c - minColor) / (maxColor - minColor), 0.0, 1.0);
  gl_FragColor = vec4(g, g, g, 1.0);
}
