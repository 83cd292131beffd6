// Compile-only check: every header of the simulator library, instantiated for
// every record type inside CUDA kernels, must build as device code (compiled
// once as is and once with -DSORVAT_MANAGED_MEMORY for the unified-memory seam).
#include <sorvat/batch/bodies.h>
#include <sorvat/batch/partition.h>
#include <sorvat/collision/circle.h>
#include <sorvat/collision/interp.h>
#include <sorvat/collision/polygon.h>
#include <sorvat/dynamics/dynamics.h>
#include <sorvat/dynamics/models/bicycle.h>
#include <sorvat/dynamics/models/bicycle_dynamics.h>
#include <sorvat/dynamics/models/diff_drive.h>
#include <sorvat/dynamics/models/single_track.h>
#include <sorvat/macros.h>
#include <sorvat/map/collection.h>
#include <sorvat/map/distance.h>
#include <sorvat/map/load_image.h>
#include <sorvat/map/map.h>
#include <sorvat/math.h>
#include <sorvat/memory.h>
#include <sorvat/range/bresenham.h>
#include <sorvat/sorvat.h>

namespace b = sorvat::batch;
namespace dm = sorvat::dynamics::models;
namespace col = sorvat::collision;

template <class Body>
__global__ void run(Body body, size_t n) {
    const size_t i = size_t(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < n) body(i);
}

template <class Sim>
__global__ void sample(b::SampleMapBody<float, Sim> body, uint32_t seed, size_t n) {
    const size_t i = size_t(blockIdx.x) * blockDim.x + threadIdx.x;
    uint32_t s = seed + uint32_t(i);
    if (i < n) body(i, s);
}

__global__ void range_one(const sorvat::Sorvat<float, dm::DiffDrive<float>, col::CircleCollision<float>,
                                               sorvat::range::Bresenham<float>>* sims,
                          float* scan, int beams) {
    b::range_beam<float>(sims[0], scan, beams, int(threadIdx.x), 1.0f, 5.0f);
}

__global__ void jacobi(sorvat::map::MapCell<float>* cells, int w, int h, float scale) {
    const int t = int(blockIdx.x * blockDim.x + threadIdx.x);
    if (t < w * h) sorvat::map::jacobi_cell(cells, w, h, scale, t);
}

template <class Model, class Col>
void instantiate() {
    using Sim = sorvat::Sorvat<float, Model, Col, sorvat::range::Bresenham<float>>;
    Sim* sims = nullptr;
    run<<<1, 1>>>(b::InitBody<Sim>{sims, Model{}, Col{}}, 0);
    run<<<1, 1>>>(b::ResetBody<float, Sim>{sims, nullptr}, 0);
    run<<<1, 1>>>(b::SetStateBody<float, Sim>{sims, nullptr, nullptr}, 0);
    run<<<1, 1>>>(b::StateBody<float, Sim>{sims, nullptr}, 0);
    run<<<1, 1>>>(b::StepBody<float, Sim>{sims, nullptr, 0.1f}, 0);
    run<<<1, 1>>>(b::SetMapBody<float, Sim>{sims, nullptr}, 0);
    run<<<1, 1>>>(b::CollidedBody<Sim>{sims, nullptr}, 0);
    run<<<1, 1>>>(b::RangeBody<float, Sim>{sims, nullptr, 1, 1.0f, 1.0f}, 0);
    sample<Sim><<<1, 1>>>(b::SampleMapBody<float, Sim>{sims, nullptr, nullptr}, 7u, 0);
}

void instantiate_all() {
    instantiate<dm::Bicycle<float>, col::CircleCollision<float>>();
    instantiate<dm::Bicycle<float>, col::PolygonCollision<float>>();
    instantiate<dm::BicycleDynamics<float>, col::CircleCollision<float>>();
    instantiate<dm::BicycleDynamics<float>, col::PolygonCollision<float>>();
    instantiate<dm::DiffDrive<float>, col::CircleCollision<float>>();
    instantiate<dm::DiffDrive<float>, col::PolygonCollision<float>>();
    range_one<<<1, 1>>>(nullptr, nullptr, 1);
    jacobi<<<1, 1>>>(nullptr, 0, 0, 1.0f);
}
