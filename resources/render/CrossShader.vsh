// Crosshair and measuring line: plain positions through modelViewProj.
attribute vec2 position;
uniform mat4 modelViewProj;

void main() {
  gl_Position = modelViewProj * vec4(position, 0.0, 1.0);
}
