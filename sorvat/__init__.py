"""sorvat: batched simulation of wheeled ground vehicles on occupancy-grid maps.

The CPU backend's classes are re-exported here, so ``from sorvat import
DiffDriveCircleBatchSim`` works; the module itself is ``sorvat._native_host``
(and ``sorvat._native_gpu`` where the CUDA backend was built).
"""

from . import _native_host
from ._native_host import (
    BicycleCircleBatchSim,
    BicycleDynCircleBatchSim,
    BicycleDynPolyBatchSim,
    BicyclePolyBatchSim,
    DiffDriveCircleBatchSim,
    DiffDrivePolyBatchSim,
    Map,
    MapCollection,
    collision,
    dynamics,
)

__all__ = [
    "BicycleCircleBatchSim",
    "BicycleDynCircleBatchSim",
    "BicycleDynPolyBatchSim",
    "BicyclePolyBatchSim",
    "DiffDriveCircleBatchSim",
    "DiffDrivePolyBatchSim",
    "Map",
    "MapCollection",
    "collision",
    "dynamics",
]
