"""Reference computations shared by several test modules."""


def xorshift32(s):
    """One step of Marsaglia's xorshift32 with shifts (13, 17, 5)."""
    s ^= (s << 13) & 0xFFFFFFFF
    s ^= s >> 17
    s ^= (s << 5) & 0xFFFFFFFF
    return s


def module_of(native):
    """The extension module behind a ``native`` fixture value."""
    return getattr(native, "_module", native)


def converts_inputs(native):
    """Whether the arrays the tests hand to this backend can be converted by
    their library (numpy, CuPy); the emulated GPU module gets labelled host
    arrays, which nothing can convert."""
    return module_of(native).__name__ != "_native_gpu_emulated"


def is_gpu(native):
    """Whether the backend is a CUDA module (real or emulated)."""
    return "gpu" in module_of(native).__name__
