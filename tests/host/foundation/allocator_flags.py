"""The allocator's own tests, under each kind of debugging."""
from harness import case, main, run_suite

for name, *settings in [
    ("auditing", "kmem_flags=0xf"),
    ("lite checks", "kmem_flags=0x100"),
    ("a different combination for each cache", "kmem_flags=0x400"),
    ("firewalls", "kmem_flags=0x6", "kmem_minfirewall=2048"),
]:
    options = [f"--set={setting}" for setting in settings]
    case(name)(lambda options=options: run_suite(*options, "--", "/bin/modload", "misc/test_foundation_memory"))

main()
