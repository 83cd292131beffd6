"""The environments under RL training code: the single-file PPO example's
environment stack (Gymnasium's vector wrappers), Stable-Baselines3 through
its VecEnv adapter, and skrl's wrapper detection. The parts that need PyTorch
run where it is installed (with stable-baselines3 and skrl)."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")
from gymnasium.vector import VectorEnv  # noqa: E402

import sorvat  # noqa: E402
import sorvat.envs  # noqa: E402
from sorvat.envs import NavigationVectorEnv  # noqa: E402

F = np.float32
EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "train_ppo.py"


def ppo_example():
    spec = importlib.util.spec_from_file_location("train_ppo", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # PyTorch is imported only when training
    return module


def crashing_env(n=3):
    """Robot 0 faces the east wall of a corridor 0.3 m away; the others stand mid-corridor."""
    cells = -np.ones((8, 40), np.int8)
    cells[[0, -1], :] = 1
    cells[:, [0, -1]] = 1
    env = NavigationVectorEnv(n, maps=sorvat.Map.from_array(cells, 0.25), clearance=0.3, min_goal_distance=1.0)
    return env, np.tile(F([5.0, 0.9, 0.0]), (n, 1)) + F([[4.35, 0, 0]] + [[0, 0, 0]] * (n - 1))


def test_ppo_example_environment_stack():
    """make_vec with vector_entry_point and the usual vector wrappers: episode
    statistics arrive, observations and rewards are normalised and clipped."""
    envs = ppo_example().make_envs(16, seed=0, max_steps=20)
    assert isinstance(envs.unwrapped, NavigationVectorEnv) and envs.num_envs == 16
    obs, _ = envs.reset(seed=0)
    finished = 0
    for _ in range(50):
        obs, reward, terminated, truncated, infos = envs.step(envs.action_space.sample())
        assert np.isfinite(obs).all() and np.abs(obs).max() <= 10 and np.abs(reward).max() <= 10
        if "episode" in infos:
            finished += int(infos["_episode"].sum())
            assert np.isfinite(infos["episode"]["r"][infos["_episode"]]).all()
    assert finished >= 16  # every robot finished at least one 20-step episode


def test_environment_classes_name_gymnasium_among_their_direct_bases():
    """Adapters chosen by class (skrl's wrap_env) look only at direct bases."""
    for cls in (sorvat.envs.NavigationVectorEnv, sorvat.envs.RacingVectorEnv):
        assert VectorEnv in cls.__bases__
    for cls in (sorvat.envs.NavigationEnv, sorvat.envs.RacingEnv):
        assert gymnasium.Env in cls.__bases__


def test_ppo_example_trains():
    pytest.importorskip("torch")
    _, curve = ppo_example().train(total_steps=2 * 16 * 32, num_envs=16, rollout=32, max_steps=20,
                                   log=lambda _: None)
    assert len(curve) == 2 and all(np.isfinite(r) for _, r in curve)


def test_stable_baselines3_adapter():
    pytest.importorskip("stable_baselines3")
    from stable_baselines3 import PPO
    from stable_baselines3.common.env_checker import check_env
    from stable_baselines3.common.vec_env import VecMonitor, VecNormalize

    from sorvat.envs.sb3 import SB3VecEnv

    with pytest.warns(UserWarning, match="symmetric and normalized Box action space"):  # advice only
        check_env(gymnasium.make("sorvat/Navigation-v0"))

    env, states = crashing_env()
    venv = SB3VecEnv(env)
    venv.seed(3)
    first = venv.reset()
    venv.seed(3)
    np.testing.assert_array_equal(venv.reset(), first)  # seed() seeds the next reset
    env.pool.set_state(states)
    obs, reward, done, infos = venv.step(F([[2, 0], [0, 0], [0, 0]]))
    assert done.tolist() == [True, False, False] and reward[0] < -5
    assert infos[0]["collided"] and not infos[0]["TimeLimit.truncated"]
    final = infos[0]["terminal_observation"]
    assert final[-2] == 2.0 and obs[0, -2] == 0  # the crash seen at full speed; obs[0] already restarts
    assert "terminal_observation" not in infos[1] and not infos[1]["collided"]
    with pytest.raises(TypeError, match="sorvat vector environment"):
        SB3VecEnv(gymnasium.make("sorvat/Navigation-v0"))

    model = PPO("MlpPolicy", VecNormalize(VecMonitor(SB3VecEnv(NavigationVectorEnv(16, max_steps=20)))),
                n_steps=32, batch_size=128, n_epochs=1, device="cpu", seed=0)
    model.learn(2 * 16 * 32)
    assert len(model.ep_info_buffer) >= 16


@pytest.mark.parametrize("make", [
    lambda: NavigationVectorEnv(4, max_steps=15),
    lambda: sorvat.envs.RacingVectorEnv(4, max_steps=15),
    lambda: sorvat.envs.RacingVectorEnv(4, cars_per_race=2, max_steps=15),
    lambda: sorvat.envs.RacingVectorEnv(2, observation_form="f1tenth", max_steps=15),
    lambda: gymnasium.make_vec("sorvat/Racing-v0", 3, vectorization_mode="vector_entry_point", opponents=1,
                               max_steps=15),
], ids=["navigation", "racing", "racing groups", "racing dict obs", "racing opponents"])
def test_stable_baselines3_wrappers_over_every_environment(make):
    """SB3's VecMonitor and VecNormalize over the adapter: episodes restart
    within the step, their statistics and last observations reach SB3, and
    every task entry (a pose row too) is in each environment's dict."""
    pytest.importorskip("stable_baselines3")
    from stable_baselines3.common.vec_env import VecMonitor, VecNormalize

    from sorvat.envs.sb3 import SB3VecEnv

    env = make()
    venv = VecNormalize(VecMonitor(SB3VecEnv(env)))
    venv.seed(0)
    obs = venv.reset()
    venv.action_space.seed(0)
    episodes = 0
    for _ in range(40):
        obs, reward, done, infos = venv.step(np.stack([venv.action_space.sample() for _ in range(env.num_envs)]))
        assert reward.shape == done.shape == (env.num_envs,) and len(infos) == env.num_envs
        for i, info in enumerate(infos):
            assert isinstance(info["collided"], bool) and info.get("pose", np.zeros(3)).shape == (3,)
            if done[i]:
                episodes += 1
                assert info["episode"]["l"] <= 15 and "TimeLimit.truncated" in info
                final = info["terminal_observation"]
                if isinstance(final, dict):
                    assert set(final) == set(obs)
                else:
                    assert final.shape == obs.shape[1:]
    assert episodes >= env.num_envs  # every environment's 15 steps ran out at least once
    assert env.autoreset_mode == gymnasium.vector.AutoresetMode.SAME_STEP


def test_skrl_detects_the_environments():
    pytest.importorskip("torch")
    pytest.importorskip("skrl")
    from skrl.envs.wrappers.torch import wrap_env

    vector = wrap_env(gymnasium.make_vec("sorvat/Navigation-v0", num_envs=4, vectorization_mode="vector_entry_point"))
    single = wrap_env(gymnasium.make("sorvat/Navigation-v0").unwrapped)
    for wrapped, n in [(vector, 4), (single, 1)]:
        assert type(wrapped).__name__ == "GymnasiumWrapper" and wrapped.num_envs == n
        obs, _ = wrapped.reset()
        assert obs.shape == (n, 64 + 5)


def test_skrl_example_trains():
    pytest.importorskip("torch")
    pytest.importorskip("skrl")
    spec = importlib.util.spec_from_file_location("skrl_ppo", EXAMPLE.parent / "skrl_ppo.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    curve, log_std = module.train(4 * 64 * 32, clip_actions=True, normalize_actions=True)
    assert len(curve) == 10 and len(log_std) == 2 and np.isfinite(log_std).all()


@pytest.mark.parametrize("num_cpus", [0, 2])
def test_supersuit_vectorises_the_pettingzoo_race(num_cpus):
    """SuperSuit's PettingZoo recipe: the race whose finished cars stay until
    it ends, as a vector environment of its agents, concatenated copies
    (cloudpickled into worker processes with num_cpus > 0); cars finish at
    different steps (one crashes, the other drives on), observations inside
    their space."""
    ss = pytest.importorskip("supersuit")
    from sorvat.envs.parallel import RacingParallelEnv

    vec = ss.concat_vec_envs_v1(ss.pettingzoo_env_to_vec_env_v1(RacingParallelEnv(2, keep_finished=True,
                                                                                   max_steps=300)),
                                2, num_cpus=num_cpus, base_class="gymnasium")
    try:
        obs, _ = vec.reset(seed=0)
        assert obs.shape == (4, 58)
        rng = np.random.default_rng(0)
        low, high = vec.action_space.low, vec.action_space.high
        ended = 0
        for _ in range(400):
            actions = rng.uniform(low, high, (4, 2)).astype(np.float32)
            actions[1::2] = [0.0, 0.5]  # the second car of each race drives slowly straight on
            obs, reward, terminated, truncated, _ = vec.step(actions)
            assert obs.shape == (4, 58) and np.isfinite(obs).all() and reward.shape == (4,)
            ended += int(np.sum(terminated | truncated))
        assert ended >= 4  # episodes ended and started again in the copies
    finally:
        vec.close()


@pytest.mark.parametrize("num_cpus", [0, 2])
def test_stable_baselines3_trains_on_races_through_supersuit(num_cpus):
    """The racing guide's SuperSuit recipe feeds SB3's PPO, in-process and with
    worker processes."""
    ss = pytest.importorskip("supersuit")
    sb3 = pytest.importorskip("stable_baselines3")
    from sorvat.envs.parallel import RacingParallelEnv

    vec = ss.concat_vec_envs_v1(ss.pettingzoo_env_to_vec_env_v1(RacingParallelEnv(2, keep_finished=True,
                                                                                   max_steps=120)),
                                2, num_cpus=num_cpus, base_class="stable_baselines3")
    try:
        model = sb3.PPO("MlpPolicy", vec, n_steps=128, batch_size=128, n_epochs=1)  # (seed= needs a seed() SuperSuit lacks)
        model.learn(total_timesteps=1024)
        assert model.num_timesteps >= 1024
    finally:
        vec.close()
