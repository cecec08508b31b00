// Slice: image-plane millimetres through modelViewProj, texture coordinates
// passed on.
attribute vec2 position;
attribute vec2 texCoord;
uniform mat4 modelViewProj;
varying vec2 v_texCoord;

void main() {
  gl_Position = modelViewProj * vec4(position, 0.0, 1.0);
  v_texCoord = texCoord;
}
