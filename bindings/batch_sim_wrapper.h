// BatchSimWrapper: the Python-facing pool of N simulators, and bind_batch_sim,
// which registers one pool class. The including translation unit defines
// `Backend` (array device, pool memory, post-operation check, docstrings).
#pragma once

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nanobind/stl/vector.h>

#include "common.h"
#include "map_wrapper.h"

namespace sorvat::bindings {

template <class T, class Sim>
class BatchSimWrapper {
  public:
    using Model = typename Sim::DynamicsModel;
    using Col = typename Sim::Collision;
    static constexpr uint64_t STATE_DIM = Sim::STATE_DIM;
    static constexpr uint64_t INPUT_DIM = Sim::INPUT_DIM;
    // Inputs are const so that read-only arrays are accepted; outputs must be
    // writable. Backend::check_device refuses arrays on another device.
    using Matrix = typename Backend::template Array<T, 2>;
    using InMatrix = typename Backend::template Array<const T, 2>;
    using Flags = typename Backend::template Array<bool, 1>;
    using InCube = typename Backend::template Array<const T, 3>;
    using Cube = typename Backend::template Array<T, 3>;
    using FlagRows = typename Backend::template Array<bool, 2>;
    using Mask = typename Backend::template Array<const bool, 1>;
    using Row = typename Backend::template Array<T, 1>;
    using Stream = typename Backend::Stream;

    explicit BatchSimWrapper(uint64_t N) : BatchSimWrapper(N, Model{}, Col{}, "BatchSimWrapper(default)") {}
    BatchSimWrapper(uint64_t N, const Model& dyn, const Col& col)
        : BatchSimWrapper(N, dyn, col, "BatchSimWrapper(custom)") {}

    BatchSimWrapper(const BatchSimWrapper&) = delete;
    BatchSimWrapper& operator=(const BatchSimWrapper&) = delete;

    // The pool owns its records: they go when the Python object goes.
    ~BatchSimWrapper() { Backend::release_pool(sims); }

    void step(const InMatrix& inputs, float dt, dynamics::Integrator integrator, const Stream& st = {}) {
        check_inputs(inputs);
        check_dt(dt, "step");
        exclusive(st, [&] {
            batch::step_kernel<T, Sim>(sims, inputs.data(), dt, num_sims, integrator);
            Backend::check("step");
        });
    }

    // A horizon of H steps in one call: inputs (H, N, INPUT_DIM); after step
    // h, the states go to trajectory[h] and the collision flags to
    // collided[h] when those are given. The same as H calls of step,
    // get_state and collided. With `noise` (standard deviations, one per
    // input), the inputs first get Gaussian noise from stream `seed` (around
    // their own values, or around mean[h] when a mean (H, INPUT_DIM) is
    // given), are clamped to [low, high] and written back. With `cost` and `cost_map`,
    // cost[i] becomes the sum over the steps of cost_map at simulator i's
    // map cell, plus collision_cost per step in collision. Every argument
    // is checked before anything runs.
    void rollout(nb::handle inputs_arg, float dt, nb::handle trajectory, nb::handle collided, nb::handle cost_arg,
                 nb::handle cost_map_arg, double collision_cost, nb::handle noise, nb::handle low, nb::handle high,
                 nb::handle seed_arg, nb::handle mean_arg, nb::handle integrator_arg, nb::handle stream) {
        const Stream st = stream_of(stream);
        check_dt(dt, "rollout");
        const dynamics::Integrator integrator = integrator_of(integrator_arg, "rollout");
        const bool noisy = !noise.is_none();
        Cube writable;
        InCube readable;
        if (noisy ? !Backend::take(inputs_arg, st, writable, false) : !Backend::take(inputs_arg, st, readable, true))
            throw nb::type_error(noisy ? "rollout: with noise, inputs must be a writable C-contiguous float32 3-D "
                                         "array on the pool's device (the noisy inputs are written back)"
                                       : "rollout: inputs must be a float32 3-D array on the pool's device");
        const size_t H = noisy ? writable.shape(0) : readable.shape(0);
        const size_t rows = noisy ? writable.shape(1) : readable.shape(1);
        const size_t dim = noisy ? writable.shape(2) : readable.shape(2);
        if (noisy)
            Backend::check_device(writable, "inputs", device_);
        else
            Backend::check_device(readable, "inputs", device_);
        if (rows != num_sims || dim != INPUT_DIM)
            throw std::runtime_error("rollout: inputs must have shape (H, " + std::to_string(num_sims) + ", " +
                                     std::to_string(INPUT_DIM) + "), got (" + std::to_string(H) + ", " +
                                     std::to_string(rows) + ", " + std::to_string(dim) + ")");
        const std::optional<Cube> states = rollout_output<Cube>(trajectory, st, "trajectory", "float32 3-D",
                                                                {H, size_t(num_sims), size_t(STATE_DIM)});
        const std::optional<FlagRows> hits =
            rollout_output<FlagRows>(collided, st, "collided", "bool 2-D", {H, size_t(num_sims)});
        const std::optional<Row> cost =
            rollout_output<Row>(cost_arg, st, "cost", "float32 1-D", {size_t(num_sims)});
        std::optional<InMatrix> table;
        if (cost_map_arg.is_none() != cost_arg.is_none())
            throw nb::value_error("rollout: cost and cost_map go together: give both or neither");
        if (cost) {
            table = rollout_table(cost_map_arg, st, "cost_map", "(height, width)");
            if (!std::isfinite(T(collision_cost)))
                throw nb::value_error(("rollout: collision_cost must be a finite number (as a 32-bit float), got " +
                                       float_text(collision_cost)).c_str());
            if (!Backend::all_finite(table->data(), table->shape(0) * table->shape(1)))
                throw nb::value_error("rollout: cost_map must hold finite numbers only (it holds NaN or inf)");
        }
        batch::PerturbBody<T, int(INPUT_DIM)> perturb{};
        std::optional<InMatrix> mean;
        if (!mean_arg.is_none()) {
            if (!noisy) throw nb::value_error("rollout: mean is the centre of the noise: give noise too");
            mean = rollout_table(mean_arg, st, "mean", "(H, input_dim)");
            if (mean->shape(0) != H || mean->shape(1) != INPUT_DIM)
                throw std::runtime_error("rollout: mean must have shape (" + std::to_string(H) + ", " +
                                         std::to_string(INPUT_DIM) + "), got (" + std::to_string(mean->shape(0)) +
                                         ", " + std::to_string(mean->shape(1)) + ")");
            if (!Backend::all_finite(mean->data(), H * INPUT_DIM))
                throw nb::value_error("rollout: mean must hold finite numbers only (it holds NaN or inf)");
        }
        const int64_t seed = seed_of(seed_arg);
        if (noisy) {
            const std::vector<double> std_dev = input_values(noise, "noise", 0.0);
            const std::vector<double> lo = input_values(low, "low", -INFINITY);
            const std::vector<double> hi = input_values(high, "high", INFINITY);
            for (size_t c = 0; c < INPUT_DIM; ++c) {
                // checked as the kernels see them: 32-bit floats
                const T sd = T(std_dev[c]), l = T(lo[c]), h = T(hi[c]);
                if (!(std::isfinite(sd) && sd >= 0))
                    throw nb::value_error(("rollout: noise must be finite standard deviations of 0 or more (as "
                                           "32-bit floats), got " + float_text(std_dev[c])).c_str());
                for (const double bound : {lo[c], hi[c]})
                    if (std::isfinite(bound) && !std::isfinite(T(bound)))
                        throw nb::value_error(("rollout: low and high must be numbers a 32-bit float holds (or "
                                               "-inf and inf for no bound), got " + float_text(bound)).c_str());
                if (!(l <= h))
                    throw nb::value_error(("rollout: low must not exceed high (and neither be NaN), got " +
                                           float_text(lo[c]) + " and " + float_text(hi[c])).c_str());
                perturb.std[c] = sd;
                perturb.low[c] = l;
                perturb.high[c] = h;
            }
            perturb.inputs = writable.data();
            perturb.plan = mean ? mean->data() : nullptr;
            perturb.n = size_t(num_sims);
            perturb.count = H * size_t(num_sims) * INPUT_DIM;
            perturb.seed = uint32_t(seed);
        } else if (!low.is_none() || !high.is_none()) {
            throw nb::value_error("rollout: low and high bound the noisy inputs: give noise too");
        }
        exclusive(st, [&] {
            std::optional<ReadingMaps> reading;  // the maps, for the collision flags and costs
            if (hits || cost) {
                require_maps("rollout");
                if (table)
                    for (const MapRef<T>& r : held_maps)
                        if (table->shape(0) != size_t(r->host.height) || table->shape(1) != size_t(r->host.width))
                            throw std::runtime_error(
                                "rollout: cost_map must have the shape (height, width) of the simulators' maps, (" +
                                std::to_string(r->host.height) + ", " + std::to_string(r->host.width) + "), got (" +
                                std::to_string(table->shape(0)) + ", " + std::to_string(table->shape(1)) + ")");
                reading.emplace(held_maps);
            }
            const batch::HorizonOutputs<T> out{states ? states->data() : nullptr, hits ? hits->data() : nullptr,
                                               cost ? cost->data() : nullptr, table ? table->data() : nullptr,
                                               T(collision_cost)};
            batch::rollout_kernel<T, Sim>(noisy ? &perturb : nullptr, sims,
                                          noisy ? writable.data() : readable.data(), dt, integrator, H, num_sims,
                                          out, group_size);
            Backend::check("rollout");
        });
        keep_alive(st, {inputs_arg, trajectory, collided, cost_arg, cost_map_arg, mean_arg}, readable, table, mean);
    }

    // A float32 2-D array of rollout's inputs (cost_map, mean) on the pool's device.
    InMatrix rollout_table(nb::handle value, const Stream& st, const char* name, const char* shape) const {
        InMatrix out;
        if (!Backend::take(value, st, out, false))
            throw nb::type_error((std::string("rollout: ") + name + " must be a C-contiguous float32 2-D array " +
                                  shape + " on the pool's device").c_str());
        Backend::check_device(out, name, device_);
        return out;
    }

    // INPUT_DIM numbers from a sequence (None: `fallback` for each), for the
    // noise and its bounds; truth values are not numbers here.
    static std::vector<double> input_values(nb::handle value, const char* name, double fallback) {
        std::vector<double> out(INPUT_DIM, fallback);
        if (value.is_none()) return out;
        const nb::object items = nb::hasattr(value, "tolist") ? value.attr("tolist")() : nb::borrow(value);
        std::vector<double> given;
        bool read = nb::try_cast(items, given, true);
        if (read)
            for (nb::handle item : items) read = read && !nb::isinstance<nb::bool_>(item);
        if (!read || given.size() != INPUT_DIM)
            throw nb::value_error((std::string("rollout: ") + name + " must be " + std::to_string(INPUT_DIM) +
                                   " numbers, one per input").c_str());
        return given;
    }

    // rollout's noise stream: a whole number (not a truth value) from 0 to 2^32 - 1.
    static int64_t seed_of(nb::handle value) {
        const char* range = "rollout: seed must be a whole number from 0 to 4294967295, got ";
        if (!nb::isinstance<nb::int_>(value) || nb::isinstance<nb::bool_>(value))
            throw nb::type_error((range + type_text(value)).c_str());
        int64_t v = -1;
        if (!int64_of(value, v) || v < 0 || v > int64_t(UINT32_MAX))
            throw nb::value_error((range + value_text(value)).c_str());
        return v;
    }

    // An output of rollout: None (not kept), else a writable array on the
    // pool's device of exactly `shape`.
    template <class A>
    std::optional<A> rollout_output(nb::handle value, const Stream& st, const char* name, const char* kind,
                                    std::initializer_list<size_t> shape) const {
        if (value.is_none()) return std::nullopt;
        A out;
        if (!Backend::take(value, st, out, false))
            throw nb::type_error((std::string("rollout: ") + name + " must be a writable C-contiguous " + kind +
                                  " array on the pool's device, or None").c_str());
        Backend::check_device(out, name, device_);
        std::string want;
        bool same = true;
        size_t d = 0;
        for (size_t n : shape) {
            want += (want.empty() ? "(" : ", ") + std::to_string(n);
            same = same && out.shape(d++) == n;
        }
        if (!same) throw std::runtime_error(std::string("rollout: ") + name + " must have shape " + want + ")");
        return out;
    }

    void get_state(Matrix& out_states, const Stream& st = {}) {
        check_out_states(out_states);
        get_state_rows(out_states.data(), st);
    }

    void set_state(const InMatrix& states, nb::handle mask, const Stream& st = {}) {
        Backend::check_device(states, "states", device_);
        if (states.shape(0) != num_sims || states.shape(1) != STATE_DIM)
            throw std::runtime_error("states must be " + shape_text(num_sims, STATE_DIM));
        const std::optional<Mask> flags = convert_mask(mask, st);
        if (flags && flags->shape(0) != num_sims) throw std::runtime_error("mask length mismatch");
        set_state_rows(states.data(), flags ? flags->data() : nullptr, st);
        keep_alive(st, {}, states, flags);  // (the arguments themselves: the caller's)
    }

    void reset(nb::handle mask, nb::handle stream) {
        const Stream st = stream_of(stream);
        const std::optional<Mask> flags = convert_mask(mask, st);
        if (flags && flags->shape(0) != num_sims)
            throw std::runtime_error("mask must have length " + std::to_string(num_sims));
        exclusive(st, [&] {
            batch::reset_kernel<T, Sim>(sims, flags ? flags->data() : nullptr, num_sims);
            Backend::check("reset");
        });
        keep_alive(st, {mask}, flags);
    }

    // Attaches one map to every simulator. An empty handle is refused rather
    // than silently detaching every simulator.
    void set_map(const MapWrapper<T>& map, nb::handle stream) {
        if (!map.ref) throw std::runtime_error("set_map: the Map handle is empty");
        same_device(map.ref->device, "set_map: the map");
        const Stream st = stream_of(stream);
        exclusive(st, [&] {
            held_maps.reserve(1);  // before the records change, so a failure changes nothing
            batch::set_map_kernel<T, Sim>(sims, map.ptr(), num_sims);
            Backend::check("set_map");
            maps_attached = true;
            held_maps.assign(1, map.ref);
            maps_in_use_ = 1;
        });
    }

    MapWrapper<T> get_map_single(int32_t idx) {
        if (idx < 0 || static_cast<uint64_t>(idx) >= num_sims)
            throw nb::index_error(("get_map_single: index " + std::to_string(idx) +
                                   " is out of range for a pool of " + std::to_string(num_sims) +
                                   " simulators").c_str());
        return exclusive([&] {
            const map::Map<T>* m = maps_of(uint64_t(idx), 1)[0];
            if (!m)
                throw std::runtime_error("get_map_single: simulator " + std::to_string(idx) + " has no map");
            const ReadingMaps reading(held_maps);
            map::Map<T>* copy = map::copy_map(held_record(m));
            if (!copy)
                throw std::runtime_error(allocation_failure("get_map_single: could not allocate the map copy"));
            return MapWrapper<T>{own_map(copy)};
        });
    }

    void sample_map_from_collection(const MapCollectionWrapper<T>& map_collection, uint32_t base_seed,
                                    nb::handle mask, nb::handle stream) {
        if (!sims && num_sims > 0)
            throw std::runtime_error("SimPool not initialized in sample_map_from_collection");
        if (!map_collection.collection)
            throw std::runtime_error(
                "MapCollectionWrapper is not valid for sampling in sample_map_from_collection");
        same_device(map_collection.device, "sample_map_from_collection: the collection");
        const Stream st = stream_of(stream);
        const std::optional<Mask> flags = convert_mask(mask, st);
        if (flags && flags->shape(0) != num_sims)
            throw std::runtime_error("mask length mismatch in sample_map_from_collection. Expected " +
                                     std::to_string(num_sims) + ", got " +
                                     std::to_string(flags->shape(0)));
        if (num_sims == 0) return;
        const uint32_t seed = base_seed != 0 ? base_seed : static_cast<uint32_t>(std::time(nullptr));
        sample_map_rows(map_collection, seed, flags ? flags->data() : nullptr, st);
        keep_alive(st, {mask}, flags);
    }

    void collided(Flags& hits, const Stream& st = {}) {
        check_hits(hits);
        exclusive(st, [&] {
            require_maps("collided");
            const ReadingMaps reading(held_maps);
            batch::collided_kernel<Sim>(sims, hits.data(), num_sims, group_size);
            Backend::check("collided");
        });
    }

    // rmax may be +inf (beams run until they leave the grid); fov must be
    // finite and rmax 0 or more.
    // With a mask only its simulators' rows are written (in a group, the
    // others' footprints are where they are now).
    void get_range(Matrix& scan, int32_t beams, float fov, float rmax, nb::handle mask, const Stream& st = {}) {
        check_scan(scan, beams, fov, rmax);
        const std::optional<Mask> flags = convert_mask(mask, st);
        if (flags && flags->shape(0) != num_sims)
            throw std::runtime_error("get_range: mask must have length " + std::to_string(num_sims) + ", got " +
                                     std::to_string(flags->shape(0)));
        get_range_rows(scan.data(), beams, fov, rmax, flags ? flags->data() : nullptr, st);
        keep_alive(st, {mask}, flags);
    }

    // `substeps` steps of dt, then get_state, collided and get_range, in one
    // call: an environment's step crosses into the module once instead of
    // four times, which is most of its cost for a few simulators. Every
    // argument is checked before anything runs.
    void step_and_sense(const InMatrix& inputs, float dt, int32_t substeps, Matrix& out_states, Flags& hits,
                        Matrix& scan, int32_t beams, float fov, float rmax, dynamics::Integrator integrator) {
        check_inputs(inputs);
        check_dt(dt, "_step_and_sense");
        if (substeps < 1)
            throw nb::value_error(("_step_and_sense: substeps must be at least 1, got " +
                                   std::to_string(substeps)).c_str());
        check_out_states(out_states);
        check_hits(hits);
        check_scan(scan, beams, fov, rmax);
        step_and_sense_rows(inputs.data(), dt, substeps, out_states.data(), hits.data(), scan.data(), beams, fov,
                            rmax, integrator);
    }

    // The bodies of the calls above on arrays already checked (of the pool's
    // sizes, on its device); the environments' task cores, which check their
    // arrays once when they are made, call them directly.
    void get_state_rows(T* out_states, const Stream& st = {}) {
        exclusive(st, [&] {
            batch::state_kernel<T, Sim>(sims, out_states, num_sims);
            Backend::check("get_state");
        });
    }

    void set_state_rows(const T* states, const bool* mask, const Stream& st = {}) {
        exclusive(st, [&] {
            batch::set_state_kernel<T, Sim>(sims, states, mask, num_sims);
            Backend::check("set_state");
        });
    }

    void sample_map_rows(const MapCollectionWrapper<T>& map_collection, uint32_t seed, const bool* mask,
                         const Stream& st = {}) {
        exclusive(st, [&] {
            const ReadLock reading(map_collection.lock);
            batch::sample_map_kernel<T, Sim>(sims, map_collection.collection, seed, num_sims, mask);
            Backend::check("sample_map_from_collection");
            // An empty collection leaves the selected simulators without a map.
            if (map_collection.held.empty()) maps_attached = false;
            // Which maps the simulators now use is known once the draws have
            // run. A call given a stream does not wait for them: it keeps
            // the collection's maps as well as those held, and finds the ones
            // in use (waiting for the stream) only when that set has grown to
            // more than twice what was in use at the last count.
            if (st.given) {
                std::vector<MapRef<T>> both(held_maps);
                both.insert(both.end(), map_collection.held.begin(), map_collection.held.end());
                sort_by_map(both);
                both.erase(std::unique(both.begin(), both.end()), both.end());
                if (both.size() <= 2 * maps_in_use_ + map_collection.held.size()) {
                    held_maps.swap(both);
                    return;
                }
            }
            if (Backend::draws_per_simulator && !mask && !st.given)
                hold_drawn_maps(map_collection.held, seed);  // every simulator drew, and the draws are done
            else  // (on a stream this reads the records once the stream is through: nothing goes before)
                hold_attached_maps(map_collection.held);
            maps_in_use_ = held_maps.size();
        });
    }

    void get_range_rows(T* scan, int32_t beams, float fov, float rmax, const bool* mask, const Stream& st = {}) {
        exclusive(st, [&] {
            require_maps("get_range");
            const ReadingMaps reading(held_maps);
            batch::range_kernel<T, Sim>(sims, scan, beams, fov, rmax, num_sims, group_size, mask, marked_,
                                        next_scan_epoch());
            Backend::check("get_range");
        });
    }

    void step_and_sense_rows(const T* inputs, float dt, int32_t substeps, T* out_states, bool* hits, T* scan,
                             int32_t beams, float fov, float rmax,
                             dynamics::Integrator integrator = dynamics::Integrator::EULER) {
        exclusive([&] {
            require_maps("_step_and_sense");
            // On the GPU the launches follow each other on one stream: one
            // check (launch status, then a wait) at the end covers them all.
            for (int32_t k = 0; k < substeps; ++k) batch::step_kernel<T, Sim>(sims, inputs, dt, num_sims, integrator);
            batch::state_kernel<T, Sim>(sims, out_states, num_sims);
            const ReadingMaps reading(held_maps);
            batch::collided_kernel<Sim>(sims, hits, num_sims, group_size);
            batch::range_kernel<T, Sim>(sims, scan, beams, fov, rmax, num_sims, group_size, nullptr, marked_,
                                        next_scan_epoch());
            Backend::check("_step_and_sense");
        });
    }

    uint64_t size() const { return num_sims; }

    // A call's stream argument, for this pool's device.
    Stream stream_of(nb::handle stream) const { return Backend::stream_arg(stream, device_); }

    // After a call given a stream returns (the interpreter lock held): its
    // array arguments stay alive until its queued work has run, and so do
    // the arrays the call converted them into (`converted`: the arrays the
    // call used, which hold any temporary a conversion made; an argument of
    // another dtype, or from a producer without the stream exchange, is
    // converted into one that would otherwise go when the call returns,
    // while its work is only queued).
    template <class... Converted>
    void keep_alive(const Stream& st, std::initializer_list<nb::handle> arrays, const Converted&... converted) {
        if (!st.given) return;
        Backend::keep_alive(sync_, arrays);
        if constexpr (sizeof...(Converted) > 0) {
            const nb::object held[] = {hold(converted)...};
            for (const nb::object& h : held) Backend::keep_alive(sync_, {h});
        }
    }

    // A Python object that keeps the array's data alive (a copy of the
    // array's handle); None for no array.
    template <class A>
    static nb::object hold(const A& array) {
        if (!array.is_valid()) return nb::none();
        return nb::capsule(new A(array), [](void* p) noexcept { delete static_cast<A*>(p); });
    }
    template <class A>
    static nb::object hold(const std::optional<A>& array) {
        return array ? hold(*array) : nb::none();
    }

    // Simulators [g·k, (g+1)·k) become group g: each sees the others'
    // footprints in its scans and collides with them. k = 1: each alone.
    void set_group_size(int64_t k) {
        if (k < 1 || uint64_t(k) > std::max<uint64_t>(num_sims, 1) || num_sims % uint64_t(k) != 0)
            throw nb::value_error(("set_group_size: k must be a whole number of at least 1 that divides N (" +
                                   std::to_string(num_sims) + "), got " + std::to_string(k))
                                      .c_str());
        exclusive([&] { group_size = uint64_t(k); });
    }
    uint64_t get_group_size() const { return group_size; }

  private:
    BatchSimWrapper(uint64_t N, const Model& dyn, const Col& col, const char* context)
        : num_sims(N), sims(nullptr), device_(Backend::current_device()) {
        const bool fits = N <= (std::numeric_limits<size_t>::max() - 2 * FLAG_BYTES) / sizeof(Sim);
        const std::string too_much = "Failed to allocate memory for SimPool: " + std::to_string(N) +
                                     " simulators need " +
                                     (fits ? std::to_string(N * sizeof(Sim)) + " bytes"
                                           : "more than " + std::to_string(std::numeric_limits<size_t>::max()) +
                                                 " bytes") +
                                     " (" + std::to_string(sizeof(Sim)) + " each)";
        if (!fits) throw OutOfMemory(too_much);
        without_gil([&] {
            // the records, then the scans' flag between their passes (see range_kernel)
            const size_t flag_at = (N * sizeof(Sim) + FLAG_BYTES - 1) / FLAG_BYTES * FLAG_BYTES;
            sims = static_cast<Sim*>(Backend::allocate_pool(N > 0 ? flag_at + FLAG_BYTES : 0, context));
            if (!sims && N > 0) throw OutOfMemory(too_much);
            if (sims) marked_ = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(sims) + flag_at);
            try {
                const typename Backend::Ordered order(Stream{}, nullptr);  // waits, whatever call is around
                batch::init_kernel<Sim>(sims, dyn, col, N);
                Backend::check(context);
            } catch (...) {  // the destructor does not run for a constructor that throws
                Backend::release_pool(sims);
                throw;
            }
        });
    }

    // Runs fn() as the pool's one running call: the interpreter lock is
    // released, and calls on the same pool from other threads wait their turn.
    // A call stopped by Ctrl-C raises the KeyboardInterrupt (or whatever the
    // signal handler raised) once it holds the interpreter lock again.
    // On the GPU the call runs with the pool's device current, after the
    // work queued on it (on any stream) has finished; or, given a stream
    // `st`, with its kernels queued on that stream after the pool's earlier
    // work.
    template <class Fn>
    decltype(auto) exclusive(const Stream& st, Fn&& fn) {
        using Guard = calls::Exclusive<std::mutex>;
        if constexpr (std::is_void_v<decltype(fn())>) {
            on_host<Guard>(lock_, device_, fn, st, &sync_);
            if (Backend::interrupted()) throw nb::python_error();
        } else {
            return on_host<Guard>(lock_, device_, fn, st, &sync_);
        }
    }
    template <class Fn>
    decltype(auto) exclusive(Fn&& fn) {
        return exclusive(Stream{}, fn);
    }

    // ValueError unless `device` (a map's or a collection's) is the pool's.
    void same_device(int device, const char* what) const {
        if (device != device_)
            throw nb::value_error((std::string(what) + " lives on CUDA device " + std::to_string(device) +
                                   ", but this pool lives on device " + std::to_string(device_))
                                      .c_str());
    }

    // Holds the maps of held_maps for reading, in held_maps' order (by address,
    // as every reader takes them), so that update_dist cannot rewrite a
    // distance field while it is being read. In a call from a signal handler
    // a map that is not free at once raises, with none left held.
    struct ReadingMaps {
        const std::vector<MapRef<T>>& maps;
        explicit ReadingMaps(const std::vector<MapRef<T>>& m) : maps(m) {
            const bool nested = calls::nested();
            for (size_t k = 0; k < maps.size(); ++k) {
                if (!nested) {
                    maps[k]->lock.lock_shared();
                } else if (!maps[k]->lock.try_lock_shared()) {
                    while (k > 0) maps[--k]->lock.unlock_shared();
                    calls::refuse_nested();
                }
            }
        }
        ~ReadingMaps() {
            for (const MapRef<T>& r : maps) r->lock.unlock_shared();
        }
        ReadingMaps(const ReadingMaps&) = delete;
        ReadingMaps& operator=(const ReadingMaps&) = delete;
    };

    // None, or the mask as a flag vector on the pool's device (converted
    // implicitly when needed; the result keeps any temporary alive).
    // A bool array is taken as it is; anything else is converted. Python
    // lists and tuples go through numpy first. Floating-point masks are
    // refused: converting them would count NaN as true.
    std::optional<Mask> convert_mask(nb::handle mask, const Stream& st = {}) const {
        if (mask.is_none()) return std::nullopt;
        Mask as_is;
        if (Backend::take(mask, st, as_is, false) && Backend::on_device(as_is)) {
            Backend::check_device(as_is, "mask", device_);  // another GPU's memory is refused
            return as_is;
        }
        nb::object value = nb::borrow(mask);
        if (nb::isinstance<nb::list>(value) || nb::isinstance<nb::tuple>(value))
            value = nb::module_::import_("numpy").attr("asarray")(value);
        nb::ndarray<nb::ro> any;
        if (nb::try_cast(value, any, false)) {
            const uint8_t code = any.dtype().code;
            if (code == uint8_t(nb::dlpack::dtype_code::Float) || code == uint8_t(nb::dlpack::dtype_code::Complex) ||
                code == uint8_t(nb::dlpack::dtype_code::Bfloat))
                throw std::runtime_error("mask must hold bools or integers, not floating-point numbers");
        }
        try {
            Mask m = nb::cast<Mask>(value, true);
            if (Backend::on_device(m)) {
                Backend::check_device(m, "mask", device_);
                return m;
            }
        } catch (const nb::cast_error&) {
        }
        throw std::runtime_error(std::string("mask must be a 1-D array of bools on the ") +
                                 Backend::device_name + " device, or None");
    }

    void check_inputs(const InMatrix& inputs) const {
        Backend::check_device(inputs, "inputs", device_);
        if (inputs.shape(0) != num_sims || inputs.shape(1) != INPUT_DIM)
            throw std::runtime_error("step: inputs must have shape " + shape_text(num_sims, INPUT_DIM));
    }

    // dt as the kernels see it (a float) must be a finite number.
    static void check_dt(float dt, const char* context) {
        if (!std::isfinite(dt))
            throw nb::value_error(
                (std::string(context) + ": dt must be a finite number, got " + float_text(dt)).c_str());
    }

    void check_out_states(const Matrix& out_states) const {
        Backend::check_device(out_states, "out_states", device_);
        if (out_states.shape(0) != num_sims || out_states.shape(1) != STATE_DIM)
            throw std::runtime_error("get_state: out_states must have shape " +
                                     shape_text(num_sims, STATE_DIM));
    }

    void check_hits(const Flags& hits) const {
        Backend::check_device(hits, "hits", device_);
        if (hits.shape(0) != num_sims) throw std::runtime_error("hits length mismatch");
    }

    void check_scan(const Matrix& scan, int32_t beams, float fov, float rmax) const {
        Backend::check_device(scan, "scan", device_);
        if (scan.shape(0) != num_sims || static_cast<long long>(scan.shape(1)) != beams)
            throw std::runtime_error("scan must be " + shape_text(num_sims, beams));
        stored_finite(fov, "get_range: fov");
        if (!(rmax >= 0))
            throw nb::value_error(
                ("get_range: rmax must be 0 or more (inf for no limit), got " + float_text(rmax)).c_str());
    }

    // Collision and range sensing read every simulator's map: refuse before
    // writing anything when one has none. The scan runs only after an
    // operation that may have left a simulator without a map.
    void require_maps(const char* op) {
        if (maps_attached) return;
        const std::vector<const map::Map<T>*> maps = maps_of(0, num_sims);
        for (uint64_t i = 0; i < num_sims; ++i)
            if (!maps[i])
                throw std::runtime_error(std::string(op) + ": simulator " + std::to_string(i) +
                                         " has no map; attach one with set_map or "
                                         "sample_map_from_collection");
        maps_attached = true;
    }

    // The maps simulators first .. first + count - 1 use, read from their
    // records by the backend (in the GPU module a copy, not host loads).
    std::vector<const map::Map<T>*> maps_of(uint64_t first, uint64_t count) const {
        std::vector<const map::Map<T>*> out(count);
        if (count > 0)
            Backend::read_strided(out.data(), sizeof(const map::Map<T>*), &sims[first].map, sizeof(Sim), count);
        return out;
    }

    // The host copy of the record of a map the simulators hold.
    const map::Map<T>& held_record(const map::Map<T>* m) const {
        for (const MapRef<T>& r : held_maps)
            if (r->map == m) return r->host;
        throw std::runtime_error("a simulator's map is not among the pool's maps");  // cannot happen
    }

    // Keeps exactly the maps some simulator refers to alive, from those held
    // so far and the `offered` ones; the others may go. held_maps stays sorted
    // by map address.
    void hold_attached_maps(const std::vector<MapRef<T>>& offered) {
        std::vector<MapRef<T>> candidates(held_maps);
        candidates.insert(candidates.end(), offered.begin(), offered.end());
        sort_by_map(candidates);
        std::vector<char> used(candidates.size(), 0);
        const map::Map<T>* last = nullptr;
        const std::vector<const map::Map<T>*> maps = maps_of(0, num_sims);
        for (uint64_t i = 0; i < num_sims; ++i) {
            const map::Map<T>* m = maps[i];
            if (!m || m == last) continue;
            last = m;
            auto it = std::lower_bound(candidates.begin(), candidates.end(), m,
                                       [](const MapRef<T>& a, const map::Map<T>* p) { return a->map < p; });
            if (it != candidates.end() && (*it)->map == m) used[it - candidates.begin()] = 1;
        }
        held_maps.clear();
        for (size_t k = 0; k < candidates.size(); ++k)
            if (used[k] && (held_maps.empty() || held_maps.back() != candidates[k]))
                held_maps.push_back(candidates[k]);
    }

    // After every simulator drew from the collection whose maps, slot by
    // slot, are `slots` with seed, one draw each (the GPU's sampling): the
    // maps drawn, found by each simulator's own draw (seed + i) on the host
    // instead of reading every record from the device, become the held
    // ones. An empty collection leaves every simulator without a map.
    void hold_drawn_maps(const std::vector<MapRef<T>>& slots, uint32_t seed) {
        std::vector<char> drawn(slots.size(), 0);
        size_t distinct = 0;
        for (uint64_t i = 0; i < num_sims && distinct < slots.size(); ++i) {
            uint32_t s = seed + static_cast<uint32_t>(i);
            const int32_t k = map::collection::draw_slot(s, int32_t(slots.size()));
            if (k >= 0 && !drawn[size_t(k)]) drawn[size_t(k)] = 1, distinct += 1;
        }
        std::vector<MapRef<T>> held;
        for (size_t k = 0; k < slots.size(); ++k)
            if (drawn[k]) held.push_back(slots[k]);
        sort_by_map(held);
        held.erase(std::unique(held.begin(), held.end()), held.end());
        held_maps.swap(held);
        maps_attached = !slots.empty();
    }

    // A new epoch for a scan, under the pool's lock: never the previous one's.
    int32_t next_scan_epoch() { return scan_epoch_ = scan_epoch_ == INT32_MAX ? 1 : scan_epoch_ + 1; }

    static void sort_by_map(std::vector<MapRef<T>>& refs) {
        std::sort(refs.begin(), refs.end(), [](const MapRef<T>& a, const MapRef<T>& b) { return a->map < b->map; });
    }

    uint64_t num_sims;                ///< N, fixed at construction
    Sim* sims;                        ///< the SimPool: num_sims contiguous records
    static constexpr size_t FLAG_BYTES = 16;
    int32_t* marked_ = nullptr;       ///< after the records: the GPU scans' flag between their two passes
    int32_t scan_epoch_ = 0;          ///< the latest scan's epoch (see batch::range_kernel)
    bool maps_attached = false;       ///< every simulator is known to have a map
    std::vector<MapRef<T>> held_maps; ///< the maps the simulators refer to, kept alive
    std::mutex lock_;                 ///< held by the call running on this pool
    uint64_t group_size = 1;          ///< simulators per group (1: each alone)
    int device_ = 0;                  ///< the device the records live on (current when the pool was made)
    size_t maps_in_use_ = 0;          ///< held_maps' size when the maps in use were last found
    typename Backend::PoolSync sync_; ///< where the pool's latest work on a stream ends (GPU module)
};

// Raises the TypeError for an output argument that nanobind did not accept:
// one that is a read-only array of the right kind is named as such; anything
// else is told what the argument must be. Outputs are written in place, so
// they are never converted.
template <class ConstArray>
[[noreturn]] void refuse_output(nb::handle value, const char* method, const char* arg, const char* kind) {
    ConstArray a;
    if (nb::try_cast(value, a, false) && Backend::on_device(a))
        throw nb::type_error((std::string(method) + ": " + arg +
                              " is read-only; it receives the results, so pass a writable array (for "
                              "example a copy)")
                                 .c_str());
    std::string got = nb::cast<std::string>(nb::type_name(value.type()));
    for (const char* attr : {"dtype", "shape"})
        if (nb::hasattr(value, attr)) got += std::string(" ") + attr + " " + nb::str(nb::getattr(value, attr)).c_str();
    throw nb::type_error((std::string(method) + ": " + arg + " must be a writable C-contiguous " + kind +
                          " array on the " + Backend::device_name + " device, got " + got)
                             .c_str());
}

// The input array `arg` of `method` (taken through DLPack's stream exchange
// when the call has a stream): A, or a TypeError.
template <class A>
A input_array(nb::handle value, const typename Backend::Stream& st, const char* method, const char* arg) {
    A a;
    if (!Backend::take(value, st, a, true))
        throw nb::type_error((std::string(method) + ": " + arg + " must be a C-contiguous float32 2-D array on the " +
                              Backend::device_name + " device")
                                 .c_str());
    return a;
}

// An output array likewise, never converted: A, or refuse_output's TypeError.
template <class A, class ConstArray>
A output_array(nb::handle value, const typename Backend::Stream& st, const char* method, const char* arg,
                const char* kind) {
    A a;
    if (!Backend::take(value, st, a, false)) refuse_output<ConstArray>(value, method, arg, kind);
    return a;
}

// Registers the pool class of record type Sim under `name`.
template <class Sim>
void bind_batch_sim(nb::module_& m, const char* name) {
    using W = BatchSimWrapper<float, Sim>;
    using Model = typename Sim::DynamicsModel;
    using Col = typename Sim::Collision;
    static const std::string doc_default = std::string("Allocate N simulators using default ") +
                                           type_name<Model>::value + " & " + type_name<Col>::value + ".";
    static const std::string doc_custom = std::string("Allocate N simulators with the given ") +
                                          type_name<Model>::value + " and " + type_name<Col>::value + ".";
    using Stream = typename Backend::Stream;
    using InMatrix = typename W::InMatrix;
    using Matrix = typename W::Matrix;
    // Every call that launches work takes a keyword `stream` (see
    // Backend::Stream); one function per call, so that nanobind dispatches
    // at once rather than trying overloads. Those that take their arrays as
    // handles (to take them through DLPack's stream exchange) say the
    // arrays' types in their signatures.
    const auto array = [](const char* dtype, const char* shape, bool read_only) {
        return std::string("ndarray[dtype=") + dtype + ", shape=" + shape + ", order='C'" + Backend::array_device +
               (read_only ? ", writable=False]" : "]");
    };
    const std::string stream_kw = ", *, stream: object | None = None) -> None";
    static const std::string sig_set_state = "def set_state(self, states: " + array("float32", "(*, *)", true) +
                                             ", mask: object | None = None" + stream_kw;
    static const std::string sig_get_state = "def get_state(self, out_states: " + array("float32", "(*, *)", false) +
                                             stream_kw;
    static const std::string sig_collided = "def collided(self, hits: " + array("bool", "(*)", false) + stream_kw;
    static const std::string sig_get_range = "def get_range(self, scan: " + array("float32", "(*, *)", false) +
                                             ", beams: int, fov: float, rmax: float, mask: object | None = None" +
                                             stream_kw;
    static const std::string sig_step = "def step(self, inputs: " + array("float32", "(*, *)", true) +
                                        ", dt: float, *, integrator: str = 'euler', stream: object | None = None) "
                                        "-> None";
    nb::class_<W>(m, name, "A pool of simulators for batch operations")
        .def(nb::init<uint64_t>(), "N"_a, doc_default.c_str())
        .def(nb::init<uint64_t, const Model&, const Col&>(), "N"_a, "dyn"_a, "col"_a, doc_custom.c_str())
        .def("set_map", &W::set_map, "map"_a, nb::kw_only(), "stream"_a = nb::none(),
             "Attach a Map to every simulator")
        .def("get_map_single", &W::get_map_single, "idx"_a, Backend::get_map_single_doc)
        .def("sample_map_from_collection", &W::sample_map_from_collection, "map_collection"_a,
             "base_seed"_a = 0, "mask"_a = nb::none(), nb::kw_only(), "stream"_a = nb::none())
        .def("reset", &W::reset, "mask"_a = nb::none(), nb::kw_only(), "stream"_a = nb::none())
        .def("set_state",
             [](W& w, nb::handle states, nb::handle mask, nb::handle stream) {
                 const Stream st = w.stream_of(stream);
                 w.set_state(input_array<InMatrix>(states, st, "set_state", "states"), mask, st);
                 w.keep_alive(st, {states, mask});
             },
             "states"_a, "mask"_a = nb::none(), nb::kw_only(), "stream"_a = nb::none(), nb::sig(sig_set_state.c_str()),
             "Write (optionally masked) state matrix")
        .def("get_state",
             [](W& w, nb::handle out, nb::handle stream) {
                 const Stream st = w.stream_of(stream);
                 Matrix a = output_array<Matrix, InMatrix>(out, st, "get_state", "out_states", "float32 2-D");
                 w.get_state(a, st);
                 w.keep_alive(st, {out});
             },
             "out_states"_a, nb::kw_only(), "stream"_a = nb::none(), nb::sig(sig_get_state.c_str()),
             "Read state matrix")
        .def("collided",
             [](W& w, nb::handle hits, nb::handle stream) {
                 const Stream st = w.stream_of(stream);
                 auto a = output_array<typename W::Flags, typename W::Mask>(hits, st, "collided", "hits", "bool 1-D");
                 w.collided(a, st);
                 w.keep_alive(st, {hits});
             },
             "hits"_a, nb::kw_only(), "stream"_a = nb::none(), nb::sig(sig_collided.c_str()), Backend::collided_doc)
        .def("get_range",
             [](W& w, nb::handle scan, int32_t beams, float fov, float rmax, nb::handle mask, nb::handle stream) {
                 const Stream st = w.stream_of(stream);
                 Matrix a = output_array<Matrix, InMatrix>(scan, st, "get_range", "scan", "float32 2-D");
                 w.get_range(a, beams, fov, rmax, mask, st);
                 w.keep_alive(st, {scan, mask});
             },
             "scan"_a, "beams"_a, "fov"_a, "rmax"_a, "mask"_a = nb::none(), nb::kw_only(), "stream"_a = nb::none(),
             nb::sig(sig_get_range.c_str()), "Fill the scan tensor with range data")
        .def("step",
             [](W& w, nb::handle inputs, float dt, nb::handle integrator, nb::handle stream) {
                 const Stream st = w.stream_of(stream);
                 const dynamics::Integrator how = integrator_of(integrator, "step");
                 const InMatrix a = input_array<InMatrix>(inputs, st, "step", "inputs");
                 w.step(a, dt, how, st);
                 w.keep_alive(st, {inputs}, a);
             },
             "inputs"_a, "dt"_a, nb::kw_only(), "integrator"_a.none() = "euler", "stream"_a = nb::none(),
             nb::sig(sig_step.c_str()),
             "Advance all simulators by dt using inputs of shape [NxINPUT_DIM]: integrator 'euler' (one "
             "explicit Euler step, the default) or 'rk4' (one step of the classical fourth-order Runge-Kutta "
             "method, the inputs held over the step).")
        .def("rollout", &W::rollout, "inputs"_a, "dt"_a, "trajectory"_a = nb::none(), "collided"_a = nb::none(),
             "cost"_a = nb::none(), "cost_map"_a = nb::none(), "collision_cost"_a = 0.0, "noise"_a = nb::none(),
             "low"_a = nb::none(), "high"_a = nb::none(), "seed"_a.none() = 0, "mean"_a = nb::none(), nb::kw_only(),
             "integrator"_a.none() = "euler", "stream"_a = nb::none(),
             nb::sig("def rollout(self, inputs: object, dt: float, trajectory: object | None = None, collided: "
                     "object | None = None, cost: object | None = None, cost_map: object | None = None, "
                     "collision_cost: float = 0.0, noise: object | None = None, low: object | None = None, "
                     "high: object | None = None, seed: int = 0, mean: object | None = None, *, integrator: "
                     "str = 'euler', stream: object | None = None) -> None"),
             "Advance all simulators H steps of dt, inputs of shape [HxNxINPUT_DIM] (step h uses inputs[h]); "
             "after step h the states go to trajectory[h] ([HxNxSTATE_DIM] float32) and the collision flags "
             "to collided[h] ([HxN] bool) when given. The same results as H calls of step, get_state and "
             "collided, in one call. noise (INPUT_DIM standard deviations): first add Gaussian noise of "
             "stream seed to the inputs (to mean[h], [HxINPUT_DIM], when given), clamp them to [low, high] "
             "and write them back. cost ([N] float32) "
             "with cost_map ([height x width] float32, the maps' shape): the sum over the steps of cost_map "
             "at each simulator's map cell, plus collision_cost per step in collision (0 for H = 0). "
             "integrator: 'euler' or 'rk4', as for step. "
             "Ctrl-C stops the call between blocks of whole steps and raises KeyboardInterrupt: the first "
             "k steps have then run for every simulator (the pool's states are those after step k, "
             "trajectory, collided and cost hold those k steps, and with noise inputs[:k] hold their noisy "
             "values), and nothing of the later steps has (inputs[k:] and the outputs' later rows are as "
             "they were).")
        .def("_step_and_sense",
             [](W& w, const InMatrix& inputs, float dt, int32_t substeps, typename W::Matrix& states,
                typename W::Flags& hits, typename W::Matrix& scan, int32_t beams, float fov, float rmax,
                nb::handle integrator) {
                 w.step_and_sense(inputs, dt, substeps, states, hits, scan, beams, fov, rmax,
                                  integrator_of(integrator, "_step_and_sense"));
             },
             "inputs"_a, "dt"_a, "substeps"_a, nb::arg("out_states").noconvert(), nb::arg("hits").noconvert(),
             nb::arg("scan").noconvert(), "beams"_a, "fov"_a, "rmax"_a, "integrator"_a.none() = "euler",
             "step(inputs, dt) substeps times, then get_state(out_states), collided(hits) and "
             "get_range(scan, beams, fov, rmax), as one call (for the environments).")
        .def("set_group_size", &W::set_group_size, "k"_a,
             "Make simulators [g*k, (g+1)*k) group g (k >= 1 dividing N; 1, the default, leaves each alone): "
             "within a group, get_range also measures the other members' footprints at their current "
             "poses, and collided also reports overlap with them (touching counts). A member whose pose is "
             "not finite is no obstacle.")
        .def("get_group_size", &W::get_group_size, "Simulators per group (1: each alone).")
        // A pool's records live in this process; it is built where it runs.
        .def("__getstate__", [name](const W&) -> nb::object {
            throw nb::type_error((std::string("cannot pickle '") + name +
                                  "' object: a pool's simulators live in the memory of the process that "
                                  "built it; build the pool where it runs (for example inside a Ray actor) "
                                  "and send it its maps (Map, MapCollection) and parameters "
                                  "(sorvat.dynamics, sorvat.collision), which pickle")
                                     .c_str());
        });
}

}  // namespace sorvat::bindings
