#!/bin/sh
# The layers point downward only: each source folder includes its own
# headers and those of the layers below it, never one above or beside it;
# render/ and library/ stay free of widgets (render/ of Qt altogether).
root=${1:?usage: check_layers.sh SOURCE_DIR}
status=0

below() {
  case $1 in
    platform) echo "platform" ;;
    model) echo "platform model" ;;
    pacs | render) echo "platform model $1" ;;
    import) echo "platform model pacs render import" ;;
    viewer) echo "platform model pacs render viewer" ;;
    library) echo "platform model pacs render import library" ;;
    screens) echo "platform model pacs render import viewer library screens" ;;
    app | cli) echo "platform model pacs render import viewer library screens app cli" ;;
  esac
}

for layer in platform model pacs render import viewer library screens app cli; do
  [ -d "$root/$layer" ] || continue
  allowed=$(below "$layer")
  used=$(grep -rhoE '^#include "[a-z]+/' "$root/$layer" --include='*.cpp' --include='*.h' |
    sed 's/#include "//; s/\///' | sort -u)
  for folder in $used; do
    case " $allowed " in
      *" $folder "*) ;;
      *)
        echo "$layer/ includes $folder/:" >&2
        grep -rln "^#include \"$folder/" "$root/$layer" --include='*.cpp' --include='*.h' >&2
        status=1
        ;;
    esac
  done
done

for layer in render library; do
  pattern='^#include <Q[A-Za-z]*(Widget|Dialog|Window|Label|Button|Layout)'
  [ "$layer" = render ] && pattern='^#include <Q'
  if grep -rlE "$pattern" "$root/$layer" --include='*.cpp' --include='*.h' >&2; then
    echo "$layer/ includes what it must not (above)" >&2
    status=1
  fi
done
exit $status
