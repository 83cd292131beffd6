"""Host arrays handed to a CUDA module as if they lived on the GPU.

The emulated CUDA module runs its kernels on the host, so the memory of a numpy
array is valid for it; only the DLPack label has to say CUDA. CudaLabel wraps a
numpy array and exports it through ``__dlpack__`` as a DLPack 1.0 tensor on
device type 2 (CUDA) or 13 (CUDA managed), sharing its memory, strides and
read-only flag, so results written by the module land in the numpy array.
"""

import ctypes

import numpy as np

KDL_CUDA = 2
KDL_CUDA_MANAGED = 13
_READ_ONLY = 1


class _Device(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _Tensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _Device),
        ("ndim", ctypes.c_int32),
        ("dtype", _DType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _ManagedVersioned(ctypes.Structure):
    _fields_ = [
        ("major", ctypes.c_uint32),
        ("minor", ctypes.c_uint32),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", ctypes.c_void_p),
        ("flags", ctypes.c_uint64),
        ("dl_tensor", _Tensor),
    ]


_DTYPE_CODES = {"i": 0, "u": 1, "f": 2, "b": 6}

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class CudaLabel:
    """A numpy array exported as a CUDA (or CUDA-managed) DLPack tensor.

    The wrapper must outlive every use of the capsules it hands out; the tests
    keep it alive for the whole call that consumes it.
    """

    def __init__(self, array, device_type=KDL_CUDA, device_id=0, on_exchange=None):
        self.array = array
        self.device_type = device_type
        self.device_id = device_id
        self.on_exchange = on_exchange  # on_exchange(stream): the producer orders its work before stream's
        self.exchanges = []  # the stream argument of every __dlpack__ call
        self._keep = []

    def __dlpack_device__(self):
        return (self.device_type, self.device_id)

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        self.exchanges.append(stream)
        if stream is not None and self.on_exchange is not None:
            self.on_exchange(stream)
        a = self.array
        shape = (ctypes.c_int64 * max(a.ndim, 1))(*a.shape)
        strides = (ctypes.c_int64 * max(a.ndim, 1))(*(s // a.itemsize for s in a.strides))
        mt = _ManagedVersioned()
        mt.major, mt.minor = 1, 0
        mt.flags = 0 if a.flags.writeable else _READ_ONLY
        t = mt.dl_tensor
        t.data = a.ctypes.data
        t.device = _Device(self.device_type, self.device_id)
        t.ndim = a.ndim
        t.dtype = _DType(_DTYPE_CODES[a.dtype.kind], a.dtype.itemsize * 8, 1)
        t.shape = shape
        t.strides = strides
        t.byte_offset = 0
        self._keep.append((mt, shape, strides))
        return _capsule_new(ctypes.addressof(mt), b"dltensor_versioned", None)


def label(value, device_type=KDL_CUDA):
    """numpy arrays become CudaLabel views; anything else is passed unchanged."""
    return CudaLabel(value, device_type) if isinstance(value, np.ndarray) else value


def emulated_script(module, body):
    """A Python script for a child process that runs `body` with the emulated
    GPU module at path `module` imported as `gpu`, its runtime's switches as
    `lib` (ctypes), numpy as `np`, and CudaLabel and label of this file."""
    import os

    prelude = "\n".join([
        "import ctypes, importlib.util, pickle, sys, threading",
        "import numpy as np",
        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})",
        "from device_arrays import CudaLabel, label",
        f"spec = importlib.util.spec_from_file_location('_native_gpu_emulated', {module!r})",
        "gpu = importlib.util.module_from_spec(spec)",
        "spec.loader.exec_module(gpu)",
        "sys.modules[spec.name] = gpu",
        f"lib = ctypes.CDLL({module!r})",
    ])
    return prelude + "\n" + body
