"""Reference computations shared by several test modules."""


def xorshift32(s):
    """One step of Marsaglia's xorshift32 with shifts (13, 17, 5)."""
    s ^= (s << 13) & 0xFFFFFFFF
    s ^= s >> 17
    s ^= (s << 5) & 0xFFFFFFFF
    return s
