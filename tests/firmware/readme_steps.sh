#!/usr/bin/env bash
# The README's firmware steps as written, on a clean copy of a Klipper source: every sh block of
# "Flashing a board" marked <!-- firmware-step --> runs with HOME in a scratch folder holding
# ~/klipper (the copy) and ~/morvaskelding (this source); each build must give an image linked
# where Duet's bootloader starts it. Then firmware/apply again (nothing changes), --undo (the
# copy is Klipper's own again), and a checkout it does not fit (refused, untouched).
#   tests/firmware/readme_steps.sh     status 77 without a Klipper source or arm-none-eabi-gcc
# The source: $KLIPPER_SRC (a checkout or klipper-src.tar.gz), else ../shared/klipper/klipper-src.tar.gz.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
src=${KLIPPER_SRC:-$repo/../shared/klipper/klipper-src.tar.gz}
[[ -e $src ]] || { echo "readme_steps: no Klipper source at $src: set KLIPPER_SRC"; exit 77; }
command -v arm-none-eabi-gcc >/dev/null || { echo "readme_steps: no arm-none-eabi-gcc (scripts/install-deps)"; exit 77; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
unpack() {
  mkdir -p "$1"
  if [[ -d $src ]]; then
    tar -C "$src" -cf - --exclude=out --exclude=.config . | tar -C "$1" -xf -
  else
    tar -xzf "$src" -C "$1" --strip-components=1
  fi
}
unpack "$home/klipper"
unpack "$home/pristine"
ln -s "$repo" "$home/morvaskelding"
fail() { echo "FAIL $*"; exit 1; }

# The marked blocks, one file each, in the README's order.
awk -v dir="$home" '
  /^## Flashing a board/ { inside = 1 } /^## What the programs print/ { inside = 0 }
  inside && /<!-- firmware-step -->/ { marked = 1; next }
  marked && /^```sh/ { n++; block = 1; marked = 0; next }
  block && /^```/ { block = 0; next }
  block { print > (dir "/step" n ".sh") }
' "$repo/README.md"
steps=("$home"/step*.sh)
((${#steps[@]} == 3)) || fail "the README marks ${#steps[@]} firmware steps, not 3 (apply, SAMC21, SAME5x)"

# Where each build must be linked, after the apply step: TOOL1LC at 16 KiB, SAME5x at 64 KiB.
want=("" 0x4000 0x10000)
for i in 0 1 2; do
  echo "--- README firmware step $((i + 1))"
  cat "${steps[i]}"
  (cd "$home" && HOME=$home bash -e "${steps[i]}") > "$home/step$i.log" 2>&1 ||
    { tail -n 30 "$home/step$i.log"; fail "step $((i + 1)) as the README writes it"; }
  if [[ -n ${want[i]} ]]; then
    grep -qx "CONFIG_FLASH_APPLICATION_ADDRESS=${want[i]}" "$home/klipper/.config" &&
      grep -qx CONFIG_CANFD_BRIDGE=y "$home/klipper/.config" || fail "step $((i + 1)): not a transport build at ${want[i]}"
    reset=$(od -An -tx4 -j4 -N4 "$home/klipper/out/klipper.bin" | tr -d ' ')
    (( 0x$reset >= ${want[i]} && 0x$reset < ${want[i]} + 0x80000 )) ||
      fail "step $((i + 1)): reset handler 0x$reset outside the image at ${want[i]}"
    echo "ok   step $((i + 1)): out/klipper.bin $(stat -c %s "$home/klipper/out/klipper.bin") bytes, linked at ${want[i]}, reset handler 0x$reset"
  else
    echo "ok   step 1: applied"
  fi
done

echo "--- firmware/apply again, --undo, and a checkout it does not fit"
"$repo"/firmware/apply "$home/klipper" > "$home/again.log"
grep -q "already applied" "$home/again.log" || fail "a second apply did not see the first: $(head -1 "$home/again.log")"
"$repo"/firmware/apply --undo "$home/klipper" >/dev/null
diff -r "$home/pristine/src" "$home/klipper/src" >/dev/null || fail "--undo left Klipper's src/ changed"
echo "ok   applied twice, then undone: src/ is Klipper's own again"
sed -i 's/^src-y += linux\/sensor_ds18b20.c$/src-y += linux\/sensor_ds18b20.c linux\/other.c/' "$home/klipper/src/linux/Makefile"
cp -r "$home/klipper/src" "$home/before"
if "$repo"/firmware/apply "$home/klipper" > "$home/misfit.log" 2>&1; then fail "apply took a checkout it does not fit"; fi
grep -q "differ from the ones the transport" "$home/misfit.log" || fail "no clear refusal: $(head -2 "$home/misfit.log")"
diff -r "$home/before" "$home/klipper/src" >/dev/null || fail "a refused apply changed the checkout"
echo "ok   a checkout it does not fit: refused with a clear message, nothing changed"
