"""What the owner of a home does to root's walk to the preload folder: swaps an
entry of a folder of the home with another one of that folder, over and over.
Run as that user:

  autotestpreload_attacker.py FOLDER NAME OTHER

exchanges FOLDER/NAME with FOLDER/OTHER as fast as it can, whenever both are
there; prints "ready" once it runs.
"""

import ctypes
import os
import sys

AT_FDCWD = -100
RENAME_EXCHANGE = 2


def main():
    folder, name, other = sys.argv[1:4]
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = libc.renameat2
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    held = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    first, second = os.fsencode(name), os.fsencode(other)
    print("ready", flush=True)
    while True:
        renameat2(held, first, held, second, RENAME_EXCHANGE)


if __name__ == "__main__":
    main()
