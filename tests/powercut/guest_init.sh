#!/bin/busybox sh
# The rig's guest: loads the disk, ext4 and 9p modules, mounts the host's
# root read-only on /host and runs guest.py in a chroot there. The power is
# cut by the host; when the workload ends on its own the guest powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
for a in $(cat /proc/cmdline); do
  case $a in pc.work=*) work=${a#pc.work=} ;; pc.guest=*) guest=${a#pc.guest=} ;; esac
done
for m in $(cat /modules.txt); do
  insmod /modules/$m.ko 2>/dev/null || echo "=== insmod $m failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host ||
  echo "=== 9p mount failed"
mount -t devtmpfs dev /host/dev
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t tmpfs tmp /host/tmp
mount -t tmpfs run /host/run
chroot /host /usr/bin/python3 -u "$guest" "$work/params.json" 2>&1 ||
  echo "=== guest.py failed"
echo "=== end"
poweroff -f
