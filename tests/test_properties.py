"""Property-based checks of the Python face against the real server: whatever
is accepted arrives exactly as given, everything else is a TypeError."""

import hashlib

import pytest
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

ECHO = """
redis.call('DEL', 'seen:keys', 'seen:args')
for _, k in ipairs(KEYS) do redis.call('RPUSH', 'seen:keys', k) end
for _, a in ipairs(ARGV) do redis.call('RPUSH', 'seen:args', a) end
return {#KEYS, #ARGV}
"""

INT64 = st.integers(min_value=-(2**63), max_value=2**63 - 1)
BEYOND_INT64 = st.one_of(st.integers(min_value=2**63), st.integers(max_value=-(2**63) - 1))
# Text keys: any str with a UTF-8 form (lone surrogates have none).
TEXT = st.text(st.characters(exclude_categories=["Cs"]))
KEY = st.one_of(st.binary(max_size=64), TEXT, st.binary(max_size=64).map(bytearray))

PROPERTY = settings(max_examples=60, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture])


def as_bytes(key):
    return key.encode() if isinstance(key, str) else bytes(key)


# How a list may be handed over: every accepted iterable kind.
KINDS = {
    "list": list,
    "tuple": tuple,
    "generator": lambda items: (item for item in items),
    "dict-values": lambda items: {i: item for i, item in enumerate(items)}.values(),
    "map": lambda items: map(lambda item: item, items),
}


@pytest.fixture
def echo(make_client, r):
    client = make_client(pool_size=1)
    return client, client.load_script(ECHO), r


@PROPERTY
@given(keys=st.lists(KEY, max_size=6), args=st.lists(INT64, max_size=6),
       kind=st.sampled_from(sorted(KINDS)))
@example(keys=[b"", b"\x00", b"\xff\xfe", "\u00e9"], args=[-(2**63), 2**63 - 1, 0], kind="list")
def test_accepted_keys_and_args_arrive_exactly(echo, keys, args, kind):
    client, digest, r = echo
    make = KINDS[kind]
    assert client.eval_sha(digest, make(keys), make(args)) == [len(keys), len(args)]
    assert r.lrange("seen:keys", 0, -1) == [as_bytes(k) for k in keys]
    assert r.lrange("seen:args", 0, -1) == [str(a).encode() for a in args]


@PROPERTY
@given(keys=st.lists(KEY, max_size=4), prefix=KEY)
def test_eval_script_sends_prefix_and_sha256_of_each_key(echo, keys, prefix):
    client, digest, r = echo
    assert client.eval_script(digest, ECHO, keys, [], key_prefix=prefix) == [len(keys), 0]
    expected = [as_bytes(prefix) + hashlib.sha256(as_bytes(k)).hexdigest().encode() for k in keys]
    assert r.lrange("seen:keys", 0, -1) == expected


def test_one_megabyte_key(echo):
    client, digest, r = echo
    key = bytes(range(256)) * 4096
    assert client.eval_sha(digest, [key], []) == [1, 0]
    assert r.lrange("seen:keys", 0, -1) == [key]
    assert client.eval_script(digest, ECHO, [key], [], key_prefix=b"p:") == [1, 0]
    assert r.lrange("seen:keys", 0, -1) == [b"p:" + hashlib.sha256(key).hexdigest().encode()]


WRONG_KEY = st.one_of(st.none(), st.integers(), st.floats(), st.lists(st.binary(), max_size=2),
                      st.dictionaries(st.text(), st.text(), max_size=2), st.just(object()),
                      st.text(min_size=1).map(lambda t: t + "\ud800"))
# (A Decimal or Fraction is accepted: numbers other than float go through int().)
WRONG_ARG = st.one_of(BEYOND_INT64, st.floats(), st.none(), st.text(), st.binary(),
                      st.just(object()))


@PROPERTY
@given(good=st.lists(KEY, max_size=3), bad=WRONG_KEY, where=st.integers(0, 3))
def test_wrong_key_type_is_type_error(echo, good, bad, where):
    client, digest, _ = echo
    keys = list(good)
    keys.insert(min(where, len(keys)), bad)
    with pytest.raises(TypeError):
        client.eval_sha(digest, keys, [])
    with pytest.raises(TypeError):
        client.eval_script(digest, ECHO, keys, [])


@PROPERTY
@given(good=st.lists(INT64, max_size=3), bad=WRONG_ARG, where=st.integers(0, 3))
def test_wrong_arg_type_or_range_is_type_error(echo, good, bad, where):
    client, digest, _ = echo
    args = list(good)
    args.insert(min(where, len(args)), bad)
    with pytest.raises(TypeError):
        client.eval_sha(digest, [], args)


@PROPERTY
@given(whole=st.one_of(st.text(), st.binary(), st.integers(), st.none(), st.floats()))
def test_a_single_text_or_scalar_is_not_a_key_list(echo, whole):
    client, digest, _ = echo
    with pytest.raises(TypeError):
        client.eval_sha(digest, whole, [])
