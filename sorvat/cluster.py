"""sorvat on a Ray cluster: every node on the driver's build.

A node whose sorvat is another build (an older wheel of the same version,
say) joins a cluster without a word and gives other results. ``check_builds``
asks every alive node of the connected cluster for its
``sorvat.build_identity()`` and refuses to go on when one differs::

    ray.init(address="auto")
    sorvat.cluster.check_builds()   # RuntimeError naming every node on another build

Needs Ray (``pip install "ray[default]"``), imported when called.
"""

import sorvat

__all__ = ["check_builds"]


def _identity():
    import sorvat as on_node

    return on_node.build_identity()


def check_builds(expected=None, timeout=120.0):
    """Runs ``sorvat.build_identity()`` once on every alive node of the Ray
    cluster this process is connected to and returns ``{node address:
    identity}``. Raises ``RuntimeError`` naming each node whose identity is
    not ``expected`` (default: this process's), with both identities, and
    ``TimeoutError`` naming the nodes that did not answer within ``timeout``
    seconds (a node with no free worker, say)."""
    import ray
    from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

    expected = sorvat.build_identity() if expected is None else expected
    ask = ray.remote(num_cpus=0)(_identity)
    nodes = {n["NodeManagerAddress"] + f" ({n['NodeID'][:8]})": n["NodeID"] for n in ray.nodes() if n["Alive"]}
    refs = {name: ask.options(scheduling_strategy=NodeAffinitySchedulingStrategy(node, soft=False)).remote()
            for name, node in nodes.items()}
    ready, _ = ray.wait(list(refs.values()), num_returns=len(refs), timeout=timeout)
    late = [name for name, ref in refs.items() if ref not in ready]
    if late:
        raise TimeoutError(f"check_builds: no answer within {timeout:g} s from the node(s) {', '.join(late)}")
    found = {name: ray.get(ref) for name, ref in refs.items()}
    other = {name: identity for name, identity in found.items() if identity != expected}
    if other:
        listed = "; ".join(f"{name} runs {identity}" for name, identity in sorted(other.items()))
        raise RuntimeError(f"check_builds: {listed}, where {expected} is expected: install the driver's wheel on "
                           "every node (see the Clusters guide of the documentation), or its results will differ")
    return found
