# vm-boot.sh, sourced by run-in-vm and run-sd-vm: what a throw-away qemu VM booting Debian's
# kernel on this machine's root needs, and its boot files. Both use the variable kver (kernel
# version under /boot and /lib/modules).

# vm_require WHO [COMMAND:PACKAGE...]: exits 125 naming the missing Debian packages. Sets bb
# (the static busybox) and img (the kernel image).
vm_require() {
  local who=$1 p missing=()
  shift
  for p in qemu-system-x86_64:qemu-system-x86 cpio:cpio xz:xz-utils modprobe:kmod timeout:coreutils "$@"; do
    command -v "${p%%:*}" >/dev/null || missing+=("${p#*:}")
  done
  bb=/bin/busybox
  [[ -x $bb && $(LC_ALL=C ldd $bb 2>&1) == *'not a dynamic'* ]] || missing+=(busybox-static)
  img=/boot/vmlinuz-$kver
  [[ -n $kver && -r $img && -f /lib/modules/$kver/modules.dep ]] || missing+=(linux-image-amd64)
  if ((${#missing[@]})); then
    echo "$who: missing Debian packages: ${missing[*]}" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 125
  fi
}

# vm_modules INITRAMFS ROOT MODULES: copies the kernel modules MODULES of kernel kver under
# ROOT/lib/modules, with their dependencies, to INITRAMFS/lib/modules and lists them in
# INITRAMFS/modules in insmod order (busybox insmod wants plain .ko files, loaded in order).
vm_modules() {
  local i=$1 root=$2 modules=$3 ko name
  modprobe -C /dev/null -d "$root" -S "$kver" -a --show-depends $modules |
    awk '$1 == "insmod" && !seen[$2]++ {print $2}' | while read -r ko; do
      name=$(basename "${ko%.ko*}").ko
      case $ko in
        *.xz) xz -dc "$ko" ;; *.zst) zstd -qdc "$ko" ;; *.gz) gzip -dc "$ko" ;; *) cat "$ko" ;;
      esac >"$i"/lib/modules/"$name"
      echo "$name" >>"$i"/modules
    done
}

# vm_boot_files CACHE MODULES INIT: the initramfs (static busybox, the kernel modules MODULES
# with their dependencies, the text INIT as /init) and the kernel, kept in CACHE per kernel,
# modules and /init. Sets vm (the directory holding initramfs.cpio) and kernel.
vm_boot_files() {
  local cache=$1 modules=$2 init=$3 t i pos
  vm=$cache/$kver-$(printf '%s\n%s\n' "$modules" "$init" | cat - "${BASH_SOURCE[0]}" $bb "$img" |
    sha256sum | cut -c1-12)
  if [[ ! -d $vm ]]; then
    mkdir -p "$cache"; t=$(mktemp -d "$cache"/tmp.XXXXXX); i=$t/initramfs
    mkdir -p "$i"/{bin,dev,proc,sys,root,lib/modules}
    cp $bb "$i"/bin/busybox
    vm_modules "$i" / "$modules"
    printf '%s\n' "$init" >"$i"/init
    chmod +x "$i"/init
    (cd "$i" && find . | cpio -o -H newc --quiet) >"$t"/initramfs.cpio
    rm -rf "$i"
    # the uncompressed vmlinux (PVH entry) saves ~3 s of XZ decompression under TCG
    pos=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$img" | head -n 1 | cut -d: -f1) || true
    [[ -n $pos ]] && xz -dc --single-stream <(tail -c +$((pos + 1)) "$img") >"$t"/vmlinux 2>/dev/null &&
      [[ $(head -c 4 "$t"/vmlinux) == $'\x7fELF' ]] || rm -f "$t"/vmlinux
    rm -rf "$cache/$kver"-*; mv -T "$t" "$vm" 2>/dev/null || rm -rf "$t"
  fi
  kernel=$vm/vmlinux
  [[ -s $kernel ]] || kernel=$img  # not XZ-compressed: boot the bzImage
}
