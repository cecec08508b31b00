// Slice, windowed on the CPU: the texture holds the greys already (for a
// fragment stage without highp floats).
precision mediump float;

uniform sampler2D marker;
varying vec2 v_texCoord;

void main() {
  float g = texture2D(marker, v_texCoord).r;
  gl_FragColor = vec4(g, g, g, 1.0);
}
