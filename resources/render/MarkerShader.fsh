// The sprite's texel as it stands (colours premultiplied by alpha).
precision mediump float;

uniform sampler2D marker;
varying vec2 v_texCoord;

void main() {
  gl_FragColor = texture2D(marker, v_texCoord);
}
