# krtcc re-encryption over chunks whose write a power cut tore: the test
# build lands a chosen subset of one chunk's sectors and stops the thread
# dead; the image added again must read back every sector as written, or
# refuse the chunk by name.  Forward and roll-back, every algorithm pair,
# writers elsewhere on the device in half the cases.  Then a backing device
# that fails once at each step of a chunk's change while the device is live,
# with a writer on that chunk, and a cancel that meets the thread failing.
. ./vmtest.sh
t "loop loads" modprobe loop
t "krt_stribog loads" modprobe krt_stribog
t "krtcc (test build) loads" modprobe krtcc
t_prog ./krtcc_vmtest tear
t_prog ./krtcc_vmtest fail
t "krtcc unloads" rmmod krtcc
vm_summary
