// Slice already windowed (on the CPU, or by the windowing pass): the
// texture holds the greys.
precision mediump float;

uniform sampler2D marker;
varying vec2 v_texCoord;

void main() {
  float g = texture2D(marker, v_texCoord).r;
  gl_FragColor = vec4(g, g, g, 1.0);
}
