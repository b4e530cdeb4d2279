"""The log that the kernel's dm-log-writes target keeps, and its replay.

The log device starts with a header block (magic, version, number of
entries, sector size); each entry is one block {sector, nr_sectors, flags,
data_len}, a mark's name in the rest of that block, followed by the data
written (nr_sectors sectors; a discard has none). The target logs a write
only once a flush or FUA write that covers it completes, so the disk as the
log stands after a FLUSH or FUA entry is exactly what was durable then: a
power cut at that moment leaves that disk."""

import os
import struct
from dataclasses import dataclass

MAGIC = 0x6a736677736872
HEADER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")
FLUSH, FUA, DISCARD, MARK, METADATA = 1, 2, 4, 8, 16


@dataclass
class Entry:
    index: int
    sector: int  # in the log's sectors
    sectors: int
    flags: int
    data_offset: int  # of the data in the log file
    mark: str = ""

    @property
    def durable_point(self):
        """Whether a power cut right after this entry is a state to check."""
        return bool(self.flags & (FLUSH | FUA))


def read(path):
    """(sector size, entries) of a log."""
    with open(path, "rb") as log:
        magic, version, count, sector_size = HEADER.unpack(log.read(HEADER.size))
        if magic != MAGIC or version != 1:
            raise ValueError(f"{path}: no dm-log-writes log (magic {magic:#x}, version {version})")
        entries, offset = [], sector_size
        for index in range(count):
            log.seek(offset)
            block = log.read(sector_size)
            sector, sectors, flags, length = ENTRY.unpack_from(block)
            mark = block[ENTRY.size:ENTRY.size + length].decode() if flags & MARK else ""
            offset += sector_size
            entries.append(Entry(index, sector, sectors, flags, offset, mark))
            if not flags & DISCARD:
                offset += sectors * sector_size
    return sector_size, entries


class Disk:
    """A disk made of parts (files standing for partitions, each a range of
    the logged device), which the log's writes are replayed on."""

    def __init__(self, log, sector_size, parts):
        """`parts`: (file, first byte on the logged device, size in bytes)."""
        self.log = open(log, "rb")
        self.sector_size = sector_size
        self.parts = [(open(path, "r+b"), start, size) for path, start, size in parts]

    def apply(self, entry):
        if entry.flags & MARK or not entry.sectors:
            return
        start = entry.sector * self.sector_size
        length = entry.sectors * self.sector_size
        if entry.flags & DISCARD:
            data = bytes(length)
        else:
            self.log.seek(entry.data_offset)
            data = self.log.read(length)
        for file, first, size in self.parts:
            low, high = max(start, first), min(start + length, first + size)
            if low < high:
                file.seek(low - first)
                file.write(data[low - start:high - start])

    def flush(self):
        for file, _, _ in self.parts:
            file.flush()

    def close(self):
        self.log.close()
        for file, _, _ in self.parts:
            file.close()


def data_regions(file, chunk=1 << 20):
    """(offset, bytes) of the data of a mostly empty disk file, holes left out."""
    size = os.fstat(file.fileno()).st_size
    offset = 0
    while offset < size:
        try:
            data = os.lseek(file.fileno(), offset, os.SEEK_DATA)
        except OSError:
            break
        hole = os.lseek(file.fileno(), data, os.SEEK_HOLE)
        while data < hole:
            length = min(hole - data, chunk)
            yield data, os.pread(file.fileno(), length, data)
            data += length
        offset = hole


def copy_sparse(source, target):
    """A copy of a mostly empty disk file that reads and writes only its data."""
    with open(source, "rb") as inp, open(target, "wb") as out:
        out.truncate(os.fstat(inp.fileno()).st_size)
        for offset, data in data_regions(inp):
            os.pwrite(out.fileno(), data, offset)

