#!/usr/bin/env bash
# The demo: packs the example application (examples/hello with hello.exe) into
# one file with the Linux packer, runs that file under Wine on a virtual
# display, saves a screenshot of the progress window to build/demo/window.png
# and prints what the application wrote and the launcher's exit status.
#
# Needs the native and Windows builds (make demo builds both first).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/windows/bin"
packer="$root/build/native/bin/pelorun"
demo="$root/build/demo"

for needed in "$packer" "$bin/pelorun-launcher.exe" "$bin/hello.exe" "$bin/e2e_driver.exe"; do
  if [ ! -f "$needed" ]; then
    echo "demo: $needed is missing; run make build-native build-windows first" >&2
    exit 1
  fi
done

# Wine sees the Linux file system as drive Z:.
windows_path() { printf 'Z:%s' "$(realpath -m "$1" | tr / '\\')"; }

rm -rf "$demo"
mkdir -p "$demo/app" "$demo/temp"
cp -r "$root/examples/hello/." "$demo/app/"
cp "$bin/hello.exe" "$demo/app/hello.exe"
# Large assets keep the progress window on screen long enough to be seen;
# the bar moves once per unpacked file, so they come in parts.
mkdir -p "$demo/app/data/assets"
for part in $(seq -w 1 48); do
  head -c 6M /dev/urandom >"$demo/app/data/assets/part$part.bin"
done

package="$demo/hello-packaged.exe"
"$packer" pack "$demo/app" --exec hello.exe --title "Pelorun demo" -o "$package" \
  --launcher "$bin/pelorun-launcher.exe" -- "Hello, world" "--from=demo"
echo "demo: packed $(du -h "$package" | cut -f1) into $package"

# A Wine prefix of the demo's own, and every Wine command inside one
# virtual display: a Wine process started without a display would own the
# prefix's desktop, and no window could be created under it.
export WINEPREFIX="$root/build/wineprefix-demo"
export PACKAGE="$(windows_path "$package")" TEMP_DIR="$(windows_path "$demo/temp")"
export CWD_DIR="$(windows_path "$demo")" SHOT="$(windows_path "$demo/window.bmp")" DRIVER="$bin/e2e_driver.exe"
report=$(xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  # With no window manager on the virtual display, Wine draws the frame and
  # caption itself only for windows it does not hand to one.
  "$0/scripts/wine-run" reg add "HKCU\\Software\\Wine\\AppDefaults\\hello-packaged.exe\\X11 Driver" \
    /v Managed /d N /f >/dev/null 2>&1 || true
  # The test driver starts the package with a TEMP of its own, captures the
  # output and takes the screenshot while the window is up.
  "$0/scripts/wine-run" "$DRIVER" --launcher "$PACKAGE" --temp "$TEMP_DIR" --cwd "$CWD_DIR" \
    --screenshot "$SHOT" --screenshot-after 250 2>/dev/null' "$root" | grep '^{')

python3 - "$demo" "$report" <<'EOF'
import json, struct, sys, zlib
from pathlib import Path

demo, report = Path(sys.argv[1]), json.loads(sys.argv[2])

# The driver saves a 24-bit bottom-up BMP; PNG needs no extra tools to view.
bmp = (demo / "window.bmp").read_bytes() if (demo / "window.bmp").exists() else b""
if bmp[:2] == b"BM":
    offset = struct.unpack_from("<I", bmp, 10)[0]
    width, height = struct.unpack_from("<ii", bmp, 18)
    stride = (width * 3 + 3) // 4 * 4
    rows = []
    for y in range(height - 1, -1, -1):
        row = bmp[offset + y * stride: offset + y * stride + width * 3]
        rows.append(b"\0" + bytes(c for i in range(0, len(row), 3) for c in (row[i + 2], row[i + 1], row[i])))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
    (demo / "window.png").write_bytes(png)
    (demo / "window.bmp").unlink()
    print(f"demo: screenshot of the progress window ({width} x {height}) in {demo / 'window.png'}")
else:
    print("demo: no screenshot was taken (the window was not seen)")

windows = [w for w in report["windows"] if w["class"] == "PelorunProgressWindow"]
if windows:
    print(f"demo: the progress window was titled {windows[0]['caption']!r}")
print("demo: the application's output:")
print("    " + report["stdout"].rstrip().replace("\n", "\n    "))
for dialog in report["dialogs"]:
    print(f"demo: a dialog said: {dialog['text']}")
if report["stderr"]:
    print("demo: the launcher's standard error:\n    " + report["stderr"].rstrip().replace("\n", "\n    "))
print(f"demo: exit status {report['exit_code']}; left in TEMP: {report['temp_left'] or 'nothing'}")
sys.exit(0 if report["exit_code"] == 0 and not report["dialogs"] else 1)
EOF
