// Python handles for maps (MapWrapper) and map collections (MapCollectionWrapper).
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include <errno.h>
#include <unistd.h>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <sorvat/map/distance.h>
#include <sorvat/map/load_image.h>
#include <sorvat/map/skip.h>

#include "calls.h"
#include "common.h"

namespace sorvat::bindings {

// A Python buffer held: a pickled map's fields while they are read, and the
// read-only buffer a map's cells are when it reads them in place (a map
// unpickled from Ray's object store or pickle's out-of-band buffers).
// Released with the interpreter lock taken, from whichever thread lets it
// go (none while the interpreter is finalising: the buffer then goes with
// the process).
struct HeldBuffer {
    Py_buffer view{};
    explicit HeldBuffer(const Py_buffer& v) : view(v) {}
    ~HeldBuffer() {
#if PY_VERSION_HEX >= 0x030D0000
        if (!nb::is_alive() || Py_IsFinalizing()) return;
#else
        if (!nb::is_alive() || _Py_IsFinalizing()) return;
#endif
        nb::gil_scoped_acquire gil;
        PyBuffer_Release(&view);
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
};

// The memory of a map's cells, shared by the map and the views of it that
// pickling hands out: the map's own allocation, or a Python buffer it reads
// in place.
template <class T>
using CellBlock = std::shared_ptr<map::MapCell<T>>;

// A map with the lock that guards its distance field: scans, collision
// checks and copies read under a shared lock, update_dist rewrites under an
// exclusive one. The other fields never change after the map is made.
// `host` is a copy of the record taken when the map is made (and kept up to
// date by update_dist): the host reads it, never the record, which in the
// GPU module lives in unified memory that systems without concurrent managed
// access (WSL2, Jetson) forbid the host while any kernel runs. Cells are
// read through copies (cudaMemcpy in the GPU module), not host loads.
template <class T>
struct MapBox {
    map::Map<T>* map;
    map::Map<T> host;  ///< the record's fields, for the host
    mutable calls::RwLock lock;
    int device;  ///< the device current when the map was made (GPU module)
    /// The cells' memory (host.cells). A write (update_dist) copies them
    /// first when they are not the map's own or a pickled view still reads
    /// them, so that what was handed out never changes.
    CellBlock<T> cells;
    bool own_block = true;

    explicit MapBox(map::Map<T>* m) : map(m), host(*m), device(Backend::current_device()) {
        try {
            cells = CellBlock<T>(m->cells, [managed = m->managed](map::MapCell<T>* p) { memory::release(p, managed); });
        } catch (...) {  // the cells went with the failure: the record no longer has them
            m->cells = nullptr;
            throw;
        }
    }
    ~MapBox() {
        Backend::wait_before_free(device);
        host.cells = nullptr;  // released by `cells` as its last holder goes
        map::free_map(map, host);
    }

    // The cells in place of the record's: memory the map reads but must not
    // write (a Python buffer, kept until the last holder goes).
    void read_in_place(map::MapCell<T>* external, std::unique_ptr<HeldBuffer> buffer) {
        std::shared_ptr<HeldBuffer> holder(std::move(buffer));
        cells = CellBlock<T>(external, [holder](map::MapCell<T>*) mutable { holder.reset(); });
        own_block = false;
    }

    // Before a write (under the map's write lock): the cells become the
    // map's own, unshared, copied when they are not. Returns the block left
    // behind, to be let go once the interpreter lock is held again.
    CellBlock<T> own_cells() {
        if (own_block && cells.use_count() == 1) return nullptr;
        const size_t bytes = host.cell_count() * sizeof(map::MapCell<T>);
        auto* mine = static_cast<map::MapCell<T>*>(memory::allocate(bytes));
        if (!mine || !memory::copy(mine, host.cells, bytes)) {
            memory::release(mine, memory::kManaged);
            throw std::runtime_error(allocation_failure("update_dist: could not copy the map's shared cells"));
        }
        CellBlock<T> fresh(mine, [](map::MapCell<T>* p) { memory::release(p, memory::kManaged); });
        map->cells = host.cells = mine;
        own_block = true;
        return std::exchange(cells, std::move(fresh));
    }
    MapBox(const MapBox&) = delete;
    MapBox& operator=(const MapBox&) = delete;
};

// Shared ownership of a map: the Python handles, the collections and the
// pools that refer to a map each hold one; the last to go frees it.
template <class T>
using MapRef = std::shared_ptr<MapBox<T>>;

template <class T>
MapRef<T> own_map(map::Map<T>* m) {
    try {
        return std::make_shared<MapBox<T>>(m);
    } catch (...) {
        map::free_map(m);
        throw;
    }
}

using calls::without_gil;

// Runs fn() holding `mutex` through a Lock (calls::Shared, calls::Exclusive),
// taken after the interpreter lock is released: no thread waits for one of
// sorvat's locks while it holds the interpreter lock, so a thread holding
// sorvat's locks can always take the interpreter lock (briefly, to look for
// Ctrl-C) and none of them can deadlock.
template <class Lock, class Mutex, class Fn>
decltype(auto) locked(Mutex& mutex, Fn&& fn) {
    return without_gil([&]() -> decltype(auto) {
        Lock hold(mutex);
        return fn();
    });
}

using ReadLock = calls::Shared<calls::RwLock>;
using WriteLock = calls::Exclusive<calls::RwLock>;

// locked(), with `device` made current and the work queued on it finished
// first: the host may then read and write the unified memory of pools, maps
// and collections, and kernels launched by fn() follow the caller's work.
// A pool's call given a stream (`st`) waits for nothing: its kernels are
// queued on the stream after the pool's (`pool`) earlier work.
template <class Lock, class Mutex, class Fn>
decltype(auto) on_host(Mutex& mutex, int device, Fn&& fn, const typename Backend::Stream& st = {},
                       typename Backend::PoolSync* pool = nullptr) {
    Backend::before_call();
    return locked<Lock>(mutex, [&]() -> decltype(auto) {
        const typename Backend::OnDevice current(device);
        const typename Backend::Ordered order(st, pool);
        return fn();
    });
}

// A file system path from any path-like object (str, bytes, os.PathLike), as
// the bytes to open and the text to show. TypeError for anything else.
struct FsPath {
    std::string bytes, text;
};

inline FsPath fs_path(nb::handle path, const char* context) {
    nb::module_ os = nb::module_::import_("os");
    nb::object p = os.attr("fspath")(path);
    FsPath out;
    const nb::bytes encoded = nb::borrow<nb::bytes>(os.attr("fsencode")(p));
    out.bytes.assign(encoded.c_str(), encoded.size());
    out.text = nb::cast<std::string>(encoded.attr("decode")("utf-8", "backslashreplace"));
    if (out.bytes.find('\0') != std::string::npos)
        throw nb::value_error((std::string(context) + ": the path contains a NUL character").c_str());
    return out;
}

// v as the 32-bit float it is stored as; ValueError unless that float is a
// finite number (and, with positive, above 0): values beyond the float range
// become infinite and tiny ones 0, which are refused like the rest.
inline float stored_finite(double v, const char* what, bool positive = false) {
    const float f = static_cast<float>(v);
    if (!(f - f == 0) || (positive && !(f > 0))) {  // f - f is NaN for NaN and infinities
        std::string text = std::string(what) + (positive ? " must be a finite number above 0, got "
                                                         : " must be a finite number, got ") +
                           float_text(v);
        if (v - v == 0 && (!positive || v > 0)) text += " (" + float_text(f) + " as a 32-bit float)";
        throw nb::value_error(text.c_str());
    }
    return f;
}

template <class T>
struct MapWrapper {
    MapRef<T> ref;  ///< null makes an empty handle

    map::Map<T>* ptr() const { return ref ? ref->map : nullptr; }

    // The wrapped map; an empty handle (from an index outside a collection or
    // a draw from an empty one) raises instead of being read through.
    map::Map<T>& get() const {
        if (!ref) throw std::runtime_error("Map handle is empty: it does not refer to a map");
        return *ref->map;
    }

    // Runs fn(map) on the wrapped map with its lock held for reading (or for
    // writing) and the interpreter lock released.
    template <class Fn>
    decltype(auto) read(Fn&& fn) const {
        const map::Map<T>& m = get();
        return on_host<ReadLock>(ref->lock, ref->device, [&]() -> decltype(auto) { return fn(m); });
    }
    template <class Fn>
    decltype(auto) write(Fn&& fn) const {
        map::Map<T>& m = get();
        return on_host<WriteLock>(ref->lock, ref->device, [&]() -> decltype(auto) { return fn(m); });
    }

    static MapWrapper load_image(nb::handle path_like, double resolution, double origin_x, double origin_y,
                                 double /*yaw*/, bool negate, double occ_th, double free_th, int32_t padding,
                                 int32_t padding_val) {
        const FsPath path = fs_path(path_like, "load_image");
        const float res = stored_finite(resolution, "load_image: resolution", true);
        const float ox = stored_finite(origin_x, "load_image: origin_x");
        const float oy = stored_finite(origin_y, "load_image: origin_y");
        map::LoadOptions opt;
        opt.negate = negate;
        opt.occ_th = stored_finite(occ_th, "load_image: occ_th");
        opt.free_th = stored_finite(free_th, "load_image: free_th");
        opt.padding = padding;
        opt.padding_val = padding_val;
        map::LoadStatus status;
        map::ImageStatus image;
        const char* reason = "";
        map::Map<T>* m = without_gil([&] {
            return map::load_image<T>(path.bytes.c_str(), res, ox, oy, opt, &status, &image, &reason);
        });
        const std::string& name = path.text;
        const std::string why = reason && *reason ? reason : "corrupt or truncated data";
        switch (status) {
            case map::LoadStatus::ok:
                return MapWrapper{own_map(m)};
            case map::LoadStatus::bad_padding:
                throw std::runtime_error("load_image: padding must not be negative, got " +
                                         std::to_string(padding));
            case map::LoadStatus::too_large:
                throw std::runtime_error("load_image: the padded map of " + name +
                                         " would have more than 2147483647 cells");
            case map::LoadStatus::out_of_memory:
                throw std::runtime_error(allocation_failure("load_image: could not allocate the map of " + name));
            case map::LoadStatus::image_error:
                break;
        }
        switch (image) {
            case map::ImageStatus::cannot_open: {
                // which kind: the file is looked at again, for its absence or its permissions
                const bool missing = ::access(path.bytes.c_str(), F_OK) != 0 && errno == ENOENT;
                map_file_error(missing ? "missing" : ::access(path.bytes.c_str(), R_OK) != 0 ? "permission" : "invalid",
                               name, "stb_image failed: " + name + " - can't fopen: " + why);
            }
            case map::ImageStatus::not_regular:
                map_file_error("invalid", name, "load_image: " + name + " is " + why + ", not a regular file");
            case map::ImageStatus::unsupported_format:
                map_file_error("invalid", name,
                               "load_image: " + name +
                                   " is not a map picture: the formats read are PNG, binary PGM/PPM (P5/P6) and BMP");
            case map::ImageStatus::bad_header:
                map_file_error("invalid", name, "load_image: cannot read the header of " + name + ": " + why);
            case map::ImageStatus::empty:
                map_file_error("invalid", name, "load_image: " + name + " is an empty picture (no pixels)");
            case map::ImageStatus::truncated:
                map_file_error("invalid", name,
                               "load_image: " + name + " is truncated: it ends before its last pixel");
            case map::ImageStatus::out_of_memory:
                throw std::runtime_error("load_image: out of memory while reading " + name);
            default:
                map_file_error("invalid", name, "stb_image failed: " + name + " - " + why);
        }
    }

    // Raises sorvat.errors' exception of `kind` ("missing", "permission",
    // "invalid") for the map file `name`, with `text`.
    [[noreturn]] static void map_file_error(const char* kind, const std::string& name, const std::string& text) {
        nb::object error = nb::module_::import_("sorvat.errors").attr("map_file_error")(kind, name, text);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw nb::python_error();
    }

    using States = nb::ndarray<const int8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

    // A new map of w x h cells whose states and distances fill(cells) writes,
    // with its skip field (built, or copied from `skip`, one checked to be
    // the cells'); the filling runs with the interpreter lock released.
    template <class Fill>
    static MapWrapper make(const char* context, size_t w, size_t h, double resolution, double origin_x,
                           double origin_y, T max_d, Fill fill, const uint8_t* skip = nullptr) {
        if (w == 0 || h == 0) throw nb::value_error((std::string(context) + ": the array has no cells").c_str());
        if (w > INT32_MAX || h > INT32_MAX || uint64_t(w) * h > INT32_MAX)
            throw nb::value_error((std::string(context) + ": more than 2147483647 cells").c_str());
        map::Map<T>* m = map::new_map<T>();
        if (!m || !m->resize(int32_t(w), int32_t(h))) {
            map::free_map(m);
            throw std::runtime_error(allocation_failure(std::string(context) + ": could not allocate the map"));
        }
        MapWrapper out{own_map(m)};
        map::Map<T>& record = out.ref->host;
        record.scale = static_cast<T>(resolution);
        record.origin_x = static_cast<T>(origin_x);
        record.origin_y = static_cast<T>(origin_y);
        record.max_d = max_d;
        without_gil([&] {  // the record is new: allocating it waited for the device
            *m = record;
            fill(m->cells);
            if (!skip)
                map::update_skip(*m);
            else if (!memory::copy(m->skip, skip, w * h))
                throw std::runtime_error(allocation_failure(std::string(context) + ": could not copy the skip field"));
        });
        return out;
    }

    // states as int8 cells: integer (or bool) arrays only, every value within
    // -128 .. 127 (converting others would wrap: -200 would become 56, a wall).
    static States int8_states(nb::handle states) {
        nb::module_ np = nb::module_::import_("numpy");
        nb::object arr = np.attr("asarray")(states);
        const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
        if (kind != "i" && kind != "u" && kind != "b")
            throw nb::value_error(("from_array: cell states must be integers (1 occupied, 0 unknown, negative "
                                   "free), got dtype " + std::string(nb::str(nb::getattr(arr, "dtype")).c_str()))
                                      .c_str());
        if (kind != "b" && nb::cast<size_t>(arr.attr("size")) > 0) {
            const long long lo = nb::cast<long long>(arr.attr("min")()), hi = nb::cast<long long>(arr.attr("max")());
            if (lo < -128 || hi > 127)
                throw nb::value_error(("from_array: cell states must lie in -128 .. 127 (int8), got values from " +
                                       std::to_string(lo) + " to " + std::to_string(hi))
                                          .c_str());
        }
        try {
            return nb::cast<States>(arr, true);
        } catch (const nb::cast_error&) {
            throw nb::type_error("from_array: states must be a 2-D array of cell states");
        }
    }

    // A map of the given cell states (row 0 = smallest y), as load_image makes one.
    static MapWrapper from_array(const States& states, double resolution, double origin_x, double origin_y) {
        stored_finite(resolution, "from_array: resolution", true);
        stored_finite(origin_x, "from_array: origin_x");
        stored_finite(origin_y, "from_array: origin_y");
        const int8_t* src = states.data();
        const size_t n = states.shape(0) * states.shape(1);
        return make("from_array", states.shape(1), states.shape(0), resolution, origin_x, origin_y, T(0),
                    [&](map::MapCell<T>* cells) {
                        for (size_t k = 0; k < n; ++k) {
                            cells[k].occ_state = src[k];
                            cells[k].occ_dist = T(0);
                        }
                    });
    }

    // Pickled state: (version, (width, height, scale, origin_x, origin_y,
    // max_d, cells, skip field)): the cells row 0 first, 8 bytes each in the
    // machine's byte order (the state as an int8, three zero bytes, the
    // distance as a float32), and the skip field (a byte per cell), each as
    // one bytes object; pickle protocol 5 hands them out of band
    // (pickle.PickleBuffer), in the CPU module as views of the map's own
    // memory, so that Ray's object store and pickle.loads(..., buffers=)
    // pass them without copying. The skip field travels because checking it
    // costs less than half of building it again. Version 1 (states and
    // distances as two byte strings, no skip field) is still read.
    static constexpr int64_t STATE_VERSION = 2;
    static constexpr size_t CELL_BYTES = 8;
    static_assert(sizeof(map::MapCell<T>) == CELL_BYTES && offsetof(map::MapCell<T>, occ_dist) == 4,
                  "the pickled cells are the map's own layout");

    nb::tuple getstate(bool out_of_band = false) const {
        const map::Map<T>& m = record();
        const bool view = out_of_band && !memory::kManaged;
        nb::object cells = view ? cells_view() : cells_bytes(), skip = view ? skip_view() : skip_bytes();
        if (out_of_band) {
            nb::object pickle_buffer = nb::module_::import_("pickle").attr("PickleBuffer");
            cells = pickle_buffer(cells);
            skip = pickle_buffer(skip);
        }
        return nb::make_tuple(STATE_VERSION, nb::make_tuple(m.width, m.height, double(m.scale), double(m.origin_x),
                                                            double(m.origin_y), double(m.max_d), cells, skip));
    }

    // The skip field as a read-only numpy array over the map's memory, which
    // it keeps alive (the field never changes). CPU module only.
    nb::object skip_view() const {
        return read_only_bytes(ref->host.skip, ref->host.cell_count(), new MapRef<T>(ref));
    }

    // The cells as a read-only numpy array of bytes over the map's own
    // memory, which it keeps alive; the map copies its cells before it next
    // writes them while the array lives (see MapBox::own_cells). CPU module
    // only: the host must not read the GPU module's unified memory while
    // kernels run.
    nb::object cells_view() const {
        auto* block = new CellBlock<T>(read([&](const map::Map<T>&) { return ref->cells; }));
        return read_only_bytes(block->get(), ref->host.cell_count() * CELL_BYTES, block);
    }

    // A copy of the skip field as a bytes object.
    nb::bytes skip_bytes() const {
        const map::Map<T>& m = record();
        return new_bytes(m.cell_count(), [&](char* out) {
            without_gil([&] {
                if (!memory::copy(out, m.skip, m.cell_count()))
                    throw std::runtime_error(allocation_failure("could not copy the map's skip field"));
            });
        });
    }

    // A copy of the cells as a bytes object, their padding zeroed.
    nb::bytes cells_bytes() const {
        const map::Map<T>& m = record();
        const size_t n = m.cell_count();
        return new_bytes(n * CELL_BYTES, [&](char* out) {
            read([&](const map::Map<T>&) {
                if (!memory::copy(out, m.cells, n * CELL_BYTES))
                    throw std::runtime_error(allocation_failure("could not copy the map's cells"));
                for (size_t k = 0; k < n; ++k) std::memset(out + k * CELL_BYTES + 1, 0, 3);
            });
        });
    }

    // `bytes` bytes at data as a read-only numpy array that keeps `owner`
    // (a new'd Owner, deleted with the array) alive.
    template <class Owner>
    static nb::object read_only_bytes(const void* data, size_t bytes, Owner* owner) {
        nb::capsule keep(owner, [](void* p) noexcept { delete static_cast<Owner*>(p); });
        return nb::ndarray<nb::numpy, const uint8_t, nb::ndim<1>>(static_cast<const uint8_t*>(data), {bytes}, keep)
            .cast();
    }

    // A new bytes object of `size` bytes that fill(its buffer) writes.
    template <class Fill>
    static nb::bytes new_bytes(size_t size, Fill fill) {
        PyObject* raw = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
        if (!raw) throw nb::python_error();
        nb::bytes out = nb::steal<nb::bytes>(raw);
        fill(PyBytes_AS_STRING(raw));
        return out;
    }

    // Every field is checked, the distance field too: 0 on obstacle cells
    // (occupied or unknown), from 0 to max_d on free ones, as update_dist
    // leaves it. Checking costs one pass over the cells, far less than
    // computing the field again, and keeps the field the sender had. Cells
    // given as a read-only buffer (pickle's out-of-band buffers, bytes) are
    // used where they are, in the CPU module, until the map's first write;
    // other buffers, and the GPU module's maps, are copied.
    static void setstate(MapWrapper& self, const nb::tuple& state) {
        const char* what = "Map";
        if (state.size() == 2 && nb::isinstance<nb::int_>(state[0]) && !nb::isinstance<nb::bool_>(state[0])) {
            int64_t version = 0;
            if (int64_of(state[0], version) && version == 1) {
                new (&self) MapWrapper(from_state_v1(state_fields(state, what, 1, 8)));
                return;
            }
        }
        const nb::tuple s = state_fields(state, what, STATE_VERSION, 8);
        const auto [w, h] = state_size(s[0], s[1]);
        const double scale = state_float(s[2], what, "resolution");
        const double ox = state_float(s[3], what, "origin_x"), oy = state_float(s[4], what, "origin_y");
        const T cap = state_cap(state_float(s[5], what, "max_d"), scale, ox, oy);
        const size_t n = size_t(w * h);
        std::unique_ptr<HeldBuffer> buffer = state_buffer(s[6], "cells", n * CELL_BYTES);
        const std::unique_ptr<HeldBuffer> skip_buffer = state_buffer(s[7], "skip field", n);
        const char* src = static_cast<const char*>(buffer->view.buf);
        const uint8_t* skip = static_cast<const uint8_t*>(skip_buffer->view.buf);
        const auto* src_cells = reinterpret_cast<const map::MapCell<T>*>(src);
        const bool aligned = reinterpret_cast<uintptr_t>(src) % alignof(map::MapCell<T>) == 0;
        const auto [bad, mismatch] = without_gil([&] {
            const size_t bad = first_bad_distance(src, n, cap);
            if (bad != n || !aligned) return std::make_pair(bad, n);  // (a misaligned copy is checked below)
            std::vector<uint8_t> scratch(2 * size_t(w));
            return std::make_pair(bad, map::first_skip_mismatch(src_cells, int32_t(w), int32_t(h), skip,
                                                                scratch.data()));
        });
        if (bad != n) {
            float d;
            std::memcpy(&d, src + bad * CELL_BYTES + 4, sizeof(float));
            throw_bad_distance(bad, size_t(w), int8_t(src[bad * CELL_BYTES]), d, cap);
        }
        if (mismatch != n)
            throw nb::value_error(state_text(what, "skip field", "is not the one its cells give, from cell (" +
                                                                     std::to_string(mismatch % size_t(w)) + ", " +
                                                                     std::to_string(mismatch / size_t(w)) + ") on")
                                      .c_str());
        const bool in_place = buffer->view.readonly && !memory::kManaged && aligned;
        if (!in_place) {
            new (&self) MapWrapper(make(
                "Map state", size_t(w), size_t(h), scale, ox, oy, cap,
                [&](map::MapCell<T>* cells) {
                    if (!memory::copy(cells, src, n * CELL_BYTES))
                        throw std::runtime_error(allocation_failure("Map state: could not copy the cells"));
                },
                aligned ? skip : nullptr));  // misaligned cells are not checked against it: built again
            return;
        }
        MapWrapper made = make("Map state", 1, 1, scale, ox, oy, cap, [](map::MapCell<T>* cells) {
            cells[0] = map::MapCell<T>{-1, T(0)};
        });
        map::Map<T>* m = made.ref->map;
        auto* cells = reinterpret_cast<map::MapCell<T>*>(const_cast<char*>(src));
        if (!m->adopt_cells(cells, int32_t(w), int32_t(h)))
            throw std::runtime_error(allocation_failure("Map state: could not allocate the map's skip field"));
        made.ref->read_in_place(cells, std::move(buffer));  // (the one cell make() gave it goes)
        made.ref->host = *m;
        memory::copy(m->skip, skip, n);  // (host memory: cannot fail)
        new (&self) MapWrapper(std::move(made));
    }

  private:
    // A field of a pickled map that must be a contiguous buffer of `bytes`
    // bytes (bytes, pickle's out-of-band buffers), held until released.
    static std::unique_ptr<HeldBuffer> state_buffer(nb::handle value, const char* field, size_t bytes) {
        Py_buffer view{};
        if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
            PyErr_Clear();
            throw nb::type_error(
                state_text("Map", field, "must be a contiguous buffer (bytes), got " + type_text(value)).c_str());
        }
        auto held = std::make_unique<HeldBuffer>(view);
        if (size_t(view.len) != bytes)
            throw nb::value_error(state_text("Map", field, "must be " + std::to_string(bytes) + " bytes, got " +
                                                               std::to_string(view.len))
                                      .c_str());
        return held;
    }

    // A pickled map's width and height: each from 1, their product at most 2^31 - 1.
    static std::pair<int64_t, int64_t> state_size(nb::handle width, nb::handle height) {
        const char* what = "Map";
        const int64_t w = state_int(width, what, "width", 1, INT32_MAX);
        const int64_t h = state_int(height, what, "height", 1, INT32_MAX);
        if (w * h > INT32_MAX)  // both below 2^31: the product fits
            throw nb::value_error(state_text(what, "size", "is more than 2147483647 cells: " + std::to_string(w) +
                                                               " x " + std::to_string(h))
                                      .c_str());
        return {w, h};
    }

    // The checked resolution, origin and max_d of a pickled map; max_d as stored.
    static T state_cap(double max_d, double scale, double ox, double oy) {
        stored_finite(scale, "Map state: resolution", true);
        stored_finite(ox, "Map state: origin_x");
        stored_finite(oy, "Map state: origin_y");
        const T cap = static_cast<T>(max_d);
        if (!(cap >= 0))
            throw nb::value_error(
                state_text("Map", "max_d", "must be 0 or more (inf for no cap), got " + float_text(max_d)).c_str());
        return cap;
    }

    static bool bad_distance(int8_t state, float d, T cap) { return state >= 0 ? d != 0 : !(d >= 0 && d <= cap); }

    // The first of n pickled cells (8 bytes each) whose distance is not one
    // update_dist leaves, or n. Blocks of cells are judged without a branch
    // (the loop vectorises); only a block with a bad cell is searched.
    static size_t first_bad_distance(const char* cells, size_t n, T cap) {
        constexpr size_t BLOCK = 1024;
        for (size_t start = 0; start < n; start += BLOCK) {
            const size_t end = std::min(n, start + BLOCK);
            bool any = false;
            for (size_t k = start; k < end; ++k) {
                float d;
                std::memcpy(&d, cells + k * CELL_BYTES + 4, sizeof(float));
                any |= bad_distance(static_cast<int8_t>(cells[k * CELL_BYTES]), d, cap);
            }
            if (any)
                for (size_t k = start; k < end; ++k) {
                    float d;
                    std::memcpy(&d, cells + k * CELL_BYTES + 4, sizeof(float));
                    if (bad_distance(static_cast<int8_t>(cells[k * CELL_BYTES]), d, cap)) return k;
                }
        }
        return n;
    }

    [[noreturn]] static void throw_bad_distance(size_t k, size_t w, int8_t state, float d, T cap) {
        throw nb::value_error(
            state_text("Map", "distance field",
                       "is not one update_dist leaves: cell (" + std::to_string(k % w) + ", " +
                           std::to_string(k / w) + ") holds " + float_text(double(d)) +
                           (state >= 0 ? " on an obstacle (must be 0)"
                                       : " (must be from 0 to max_d " + float_text(double(cap)) + ")"))
                .c_str());
    }

    // A map from a version-1 state: (width, height, scale, origin_x,
    // origin_y, max_d, cell states as int8 bytes, distances as float32 bytes).
    static MapWrapper from_state_v1(const nb::tuple& s) {
        const char* what = "Map";
        const auto [w, h] = state_size(s[0], s[1]);
        const double scale = state_float(s[2], what, "resolution");
        const double ox = state_float(s[3], what, "origin_x"), oy = state_float(s[4], what, "origin_y");
        const T cap = state_cap(state_float(s[5], what, "max_d"), scale, ox, oy);
        const nb::bytes states = state_object<nb::bytes>(s[6], what, "cell states", "bytes");
        const nb::bytes dists = state_object<nb::bytes>(s[7], what, "distances", "bytes");
        const size_t n = size_t(w * h);
        if (states.size() != n)
            throw nb::value_error(state_text(what, "cell states", "must be " + std::to_string(n) + " bytes, got " +
                                                                      std::to_string(states.size()))
                                      .c_str());
        if (dists.size() != n * sizeof(float))
            throw nb::value_error(state_text(what, "distances", "must be " + std::to_string(n * sizeof(float)) +
                                                                    " bytes, got " + std::to_string(dists.size()))
                                      .c_str());
        const char* src_states = states.c_str();
        const char* src_dists = dists.c_str();
        size_t bad = n;
        MapWrapper made = make("Map state", size_t(w), size_t(h), scale, ox, oy, cap, [&](map::MapCell<T>* cells) {
            for (size_t k = 0; k < n; ++k) {
                float d;
                std::memcpy(&d, src_dists + k * sizeof(float), sizeof(float));
                cells[k].occ_state = static_cast<int8_t>(src_states[k]);
                cells[k].occ_dist = static_cast<T>(d);
                if (bad == n && bad_distance(cells[k].occ_state, d, cap)) bad = k;
            }
        });
        if (bad != n) {
            float d;
            std::memcpy(&d, src_dists + bad * sizeof(float), sizeof(float));
            throw_bad_distance(bad, size_t(w), static_cast<int8_t>(src_states[bad]), d, cap);
        }
        return made;
    }

  public:

    // Copies of the fields as numpy arrays of shape (height, width), row 0 first.
    template <class V, class Field>
    nb::ndarray<nb::numpy, V, nb::ndim<2>> field_array(Field field) const {
        const auto [width, height] = size();
        const std::vector<map::MapCell<T>> all = cells();
        V* data = new V[all.empty() ? 1 : all.size()];
        nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<V*>(p); });
        for (size_t k = 0; k < all.size(); ++k) data[k] = field(all[k]);
        return nb::ndarray<nb::numpy, V, nb::ndim<2>>(data, {size_t(height), size_t(width)}, owner);
    }

    // (width, height) in cells; they never change after the map is made.
    std::pair<int32_t, int32_t> size() const {
        get();
        return {ref->host.width, ref->host.height};
    }

    // A host copy of the cells, taken under the map's read lock.
    std::vector<map::MapCell<T>> cells() const {
        const map::Map<T>& h = record();
        std::vector<map::MapCell<T>> out(h.cell_count());
        read([&](const map::Map<T>&) {
            if (!memory::copy(out.data(), h.cells, out.size() * sizeof(map::MapCell<T>)))
                throw std::runtime_error(allocation_failure("could not copy the map's cells"));
        });
        return out;
    }

    // The host copy of the record (never the record itself).
    const map::Map<T>& record() const {
        get();
        return ref->host;
    }

    // max_d may be +inf (no cap) but not negative or NaN.
    void update_dist(double max_d) {
        get();
        if (!(max_d >= 0))
            throw nb::value_error(
                ("update_dist: max_d must be 0 or more (inf for no cap), got " + float_text(max_d)).c_str());
        CellBlock<T> let_go;  // dropped after the call, the interpreter lock held again
        write([&](map::Map<T>& m) {
            let_go = ref->own_cells();
            Backend::update_dist(m, static_cast<T>(max_d));
            ref->host.max_d = static_cast<T>(max_d);
        });
    }

    // Rows of cell values, row 0 (smallest y) first, copied under the map's
    // lock and then made into Python numbers.
    template <class V, class Field>
    nb::list rows(Field field) const {
        const auto [width, height] = size();
        const std::vector<map::MapCell<T>> all = cells();
        std::vector<V> values(all.size());
        for (size_t k = 0; k < all.size(); ++k) values[k] = field(all[k]);
        nb::list out;
        for (int32_t j = 0; j < height; ++j) {
            nb::list row;
            for (int32_t i = 0; i < width; ++i) row.append(values[size_t(j) * width + i]);
            out.append(row);
        }
        return out;
    }

    nb::list get_occupancy() const {
        return rows<int>([](const map::MapCell<T>& c) { return static_cast<int>(c.occ_state); });
    }
    nb::list get_dist() const {
        return rows<double>([](const map::MapCell<T>& c) { return static_cast<double>(c.occ_dist); });
    }
};

template <class T>
struct MapCollectionWrapper {
    map::MapCollection<T>* collection = nullptr;
    std::vector<MapRef<T>> held;  ///< owners of the maps in slots 0 .. count - 1
    mutable calls::RwLock lock;  ///< exclusive for add_map, shared for reading the slots
    int device = Backend::current_device();  ///< the device current when it was made (GPU module)
    int32_t capacity = 0;                     ///< fixed when it is made
    map::Map<T>** slot_array = nullptr;       ///< the record's slot array, for the host to free

    explicit MapCollectionWrapper(int32_t initial_capacity) {
        collection = map::new_collection<T>(initial_capacity);
        if (!collection) {
            std::string text = "MapCollection internal initialization failed for capacity " +
                               std::to_string(initial_capacity);
            throw std::runtime_error(memory::kManaged ? allocation_failure(text) : text);
        }
        capacity = collection->capacity;  // allocating it waited for the device
        slot_array = collection->maps;
    }
    ~MapCollectionWrapper() {
        Backend::wait_before_free(device);
        map::free_collection(collection, slot_array);
    }
    MapCollectionWrapper(const MapCollectionWrapper&) = delete;
    MapCollectionWrapper& operator=(const MapCollectionWrapper&) = delete;

    map::MapCollection<T>& get_collection() const {
        if (!collection) throw std::runtime_error("MapCollection not initialized");
        return *collection;
    }

    // The collection keeps the map alive; a full collection ignores it.
    void add_map(const MapWrapper<T>& handle) {
        if (!handle.ref) throw std::runtime_error("Cannot add a null map from MapWrapper");
        add_refs(&handle.ref, 1);
    }

    // held[k] owns the map of slot k: lookups need no search and no read of
    // the record, so get, sample and get_count read host memory only and
    // wait for no device work.
    MapWrapper<T> get(int32_t idx) const {
        get_collection();
        return locked<ReadLock>(lock, [&] {
            return idx >= 0 && size_t(idx) < held.size() ? MapWrapper<T>{held[idx]} : MapWrapper<T>{};
        });
    }
    // The draw the simulators make (MapCollection::sample), on the host.
    std::pair<MapWrapper<T>, uint32_t> sample(uint32_t seed) const {
        get_collection();
        return locked<ReadLock>(lock, [&] {
            const int32_t k = map::collection::draw_slot(seed, int32_t(held.size()));
            return std::make_pair(k < 0 ? MapWrapper<T>{} : MapWrapper<T>{held[k]}, seed);
        });
    }
    int32_t get_count() const {
        return collection ? locked<ReadLock>(lock, [&] { return int32_t(held.size()); }) : 0;
    }
    int32_t get_capacity() const { return capacity; }

    // Pickled state: (version, (capacity, maps, slots)): each map once, and
    // for every slot in order the index of its map in `maps`.
    static constexpr int64_t STATE_VERSION = 1;

    nb::tuple getstate() const {
        get_collection();
        std::vector<MapRef<T>> maps;
        std::vector<int64_t> slots;
        on_host<ReadLock>(lock, device, [&] {
            std::unordered_map<const MapBox<T>*, int64_t> index;
            for (const MapRef<T>& r : held) {
                const auto [at, fresh] = index.emplace(r.get(), int64_t(maps.size()));
                if (fresh) maps.push_back(r);
                slots.push_back(at->second);
            }
        });
        nb::list handles;
        for (const MapRef<T>& r : maps) handles.append(MapWrapper<T>{r});
        nb::list order;
        for (int64_t k : slots) order.append(k);
        return nb::make_tuple(STATE_VERSION, nb::make_tuple(capacity, handles, order));
    }

    static void setstate(MapCollectionWrapper& self, const nb::tuple& state) {
        const char* what = "MapCollection";
        const nb::tuple s = state_fields(state, what, STATE_VERSION, 3);
        const int32_t capacity = int32_t(state_int(s[0], what, "capacity", 0, INT32_MAX));
        const nb::list handles = state_object<nb::list>(s[1], what, "maps", "a list");
        const nb::list order = state_object<nb::list>(s[2], what, "slots", "a list");
        std::vector<MapRef<T>> maps;
        maps.reserve(handles.size());
        for (nb::handle h : handles) {
            const MapWrapper<T>* map = nullptr;
            if (!nb::try_cast(h, map, false) || !map)
                throw nb::type_error(state_text(what, "maps", "must all be Map objects, got " + type_text(h)).c_str());
            if (!map->ref) throw nb::value_error(state_text(what, "maps", "include an empty Map handle").c_str());
            maps.push_back(map->ref);
        }
        if (order.size() > size_t(std::max(capacity, 1)))
            throw nb::value_error(state_text(what, "slots", "are more than its capacity " +
                                                                std::to_string(capacity)).c_str());
        std::vector<MapRef<T>> slots;
        slots.reserve(order.size());
        for (nb::handle k : order)
            slots.push_back(maps[size_t(state_int(k, what, "slots", 0, int64_t(maps.size()) - 1))]);
        new (&self) MapCollectionWrapper(capacity);
        self.add_refs(slots.data(), slots.size());
    }

  private:
    // Appends the maps refs[0 .. n - 1] in order, as far as the capacity
    // allows; the rest are ignored.
    void add_refs(const MapRef<T>* refs, size_t n) {
        map::MapCollection<T>& c = get_collection();
        for (size_t k = 0; k < n; ++k)
            if (refs[k]->device != device)
                throw nb::value_error(("add_map: the map lives on CUDA device " + std::to_string(refs[k]->device) +
                                       ", but this collection lives on device " + std::to_string(device))
                                          .c_str());
        on_host<WriteLock>(lock, device, [&] {
            for (size_t k = 0; k < n && c.count < c.capacity; ++k) {
                if (!map::reserve_slot(c))
                    throw std::runtime_error(allocation_failure("add_map: could not grow the collection's slots"));
                held.push_back(refs[k]);  // before the slot, so a failure changes nothing
                c.add_map(refs[k]->map);
            }
            slot_array = c.maps;
        });
    }
};

template <class T>
void bind_map_class(nb::module_& m) {
    using W = MapWrapper<T>;
    nb::class_<W>(m, "Map", "Occupancy/CSpace grid")
        .def_static("load_image", &W::load_image, nb::arg("path"), "resolution"_a, "origin_x"_a,
                    "origin_y"_a, "yaw"_a, "negate"_a = false, "occ_th"_a = 0.65,
                    "free_th"_a = 0.196, "padding"_a = 0, "padding_val"_a = 0,
                    "Load a PGM/PNG and return a ready-to-use Map object")
        .def("update_dist", &W::update_dist, "max_d"_a = 10.0,
             "Recompute the configuration-space distance field.")
        .def("get_occupancy", &W::get_occupancy, "Return a nested list of occ_state values (H×W).")
        .def("get_dist", &W::get_dist, "Return a nested list of occ_dist values (H×W).")
        .def_static("from_array",
                    [](nb::handle states, double resolution, double origin_x, double origin_y) {
                        return W::from_array(W::int8_states(states), resolution, origin_x, origin_y);
                    },
                    "states"_a, "resolution"_a, "origin_x"_a = 0.0,
                    "origin_y"_a = 0.0,
                    "Make a map from a 2-D array of cell states (int8; 1 occupied, 0 unknown, negative "
                    "free), row 0 at the smallest y as get_occupancy returns them. origin_x, origin_y is "
                    "the world position of the centre of cell (0, 0). Maps made so are freed like loaded "
                    "ones.")
        .def("occupancy_array",
             [](const W& w) { return w.template field_array<int8_t>([](const map::MapCell<T>& c) { return c.occ_state; }); },
             "A copy of the cell states as an int8 numpy array of shape (height, width), row 0 first.")
        .def("dist_array",
             [](const W& w) { return w.template field_array<float>([](const map::MapCell<T>& c) { return float(c.occ_dist); }); },
             "A copy of the distance field (m) as a float32 numpy array of shape (height, width), row 0 first.")
        .def("origin",
             [](const W& w) { return std::make_pair(double(w.record().origin_x), double(w.record().origin_y)); },
             "World position (x, y) of the centre of cell (0, 0).")
        .def("width", [](const W& w) { return w.size().first; })
        .def("height", [](const W& w) { return w.size().second; })
        .def("scale", [](const W& w) { return double(w.record().scale); })
        .def("managed", [](const W& w) { return w.record().managed; },
             "True if cells are in unified memory (CUDA) or not.")
        .def("__getstate__", [](const W& w) { return w.getstate(); })
        .def("__setstate__", &W::setstate)
        // Protocol 5 and later hand the cells out of band, uncopied.
        .def("__reduce_ex__", [](nb::handle self, int protocol) {
            const W& w = nb::cast<const W&>(self);
            return nb::make_tuple(nb::module_::import_("copyreg").attr("__newobj__"), nb::make_tuple(self.type()),
                                  w.getstate(protocol >= 5));
        });
}

template <class T>
void bind_map_collection_class(nb::module_& m) {
    using W = MapCollectionWrapper<T>;
    nb::class_<W>(m, "MapCollection", "A collection of maps with fixed capacity")
        .def(nb::init<int32_t>(), "initial_capacity"_a = 10)
        .def("add_map", &W::add_map, "map"_a,
             "Adds a map to the collection, which keeps it alive (a full collection ignores it).")
        .def("get", &W::get, "idx"_a,
             "Returns a MapWrapper for the map at the given index (an empty one outside 0 .. count - 1).")
        .def("sample", &W::sample, "seed"_a,
             "Samples a map using a given seed. Returns a tuple (MapWrapper, updated_seed).")
        .def("get_count", &W::get_count)
        .def("get_capacity", &W::get_capacity)
        .def("__getstate__", &W::getstate)
        .def("__setstate__", &W::setstate);
}

}  // namespace sorvat::bindings
