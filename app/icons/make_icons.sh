#!/bin/sh
# Renders the application icon from icon.svg into the bundle's PNG files, the
# six images of the window icon and icon.ico (PNG-compressed images). Run it
# after changing icon.svg and commit the results; the build only embeds them.
# Needs gdk-pixbuf's SVG loader (librsvg) and python3.
set -eu
cd "$(dirname "$0")"
render() { gdk-pixbuf-thumbnailer -s "$1" icon.svg "$2"; }
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
render 512 icon.png
mkdir -p window
for size in 16 24 32 48 64 256; do render "$size" "window/$size.png"; done
python3 - <<'PY'
import struct
sizes = [16, 24, 32, 48, 64, 256]
images = [open(f"window/{s}.png", "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for size, data in zip(sizes, images):
    dim = 0 if size == 256 else size  # 0 stands for 256 in an icon directory
    out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open("icon.ico", "wb").write(out + b"".join(images))
PY
