"""Stores that travel: the same store on PostgreSQL (hostile strings, racing
writers, a role that may only read, passwords kept out of messages), and
push and pull between any two stores, also when killed halfway."""

import copy
import os
import random
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import pytest

import vext
from conftest import new_schema, pg_sql, plain_env, with_option
from test_store import fork, read_lines, returned, tree_number

HOSTILE = ["'", '"', "\\", "\\'", "'; DROP TABLE vext_refs; --", '"); DELETE FROM vext_objects; --', "$1", "%s",
           "\\x00", "ü€𝄞 \u2028", "x" * 255]
LONG = "'\\\"; DROP TABLE vext_commits; --" * 5000


@pytest.fixture
def new_location(tmp_path, request):
    """Makes fresh store locations: new_location("sqlite") or ("postgresql")."""
    made = []

    def make(kind):
        if kind == "sqlite":
            return str(tmp_path / f"s{len(made)}_{len(os.listdir(tmp_path))}.vext")
        server = request.getfixturevalue("postgres_server")
        url, schema = new_schema(server)
        made.append((server, schema))
        return url

    yield make
    for server, schema in made:
        pg_sql(server, f"DROP SCHEMA {schema} CASCADE")


def hostile_tree():
    kids = [{"kind": s, "identity": s, "text": s, "attributes": {"a" + s: s}} for s in HOSTILE + ["a\x00b"]]
    return {"kind": "doc", "text": LONG, "attributes": {"q": "'", "nul": "\x00"}, "children": kids}


class TestHostileInput:
    def test_strings_round_trip_exactly(self, location):
        tree = hostile_tree()
        with vext.Store(location) as store:
            commits = {}
            for name in HOSTILE:
                commits[name] = store.commit(tree, name + LONG + "\x00", branch=name)
            assert store.branches == commits
            for name, commit in commits.items():
                assert store.tree(name) == returned(tree)
                assert store.info(commit).message == name + LONG + "\x00"
            for bad in ("a\x00b", "", "x" * 256, "tab\there"):
                with pytest.raises(vext.StoreError) as info:
                    store.commit(tree, "m", branch=bad)
                assert info.value.reason == "bad_argument"
            assert store.verify().branches == len(HOSTILE)


def racer(location, rounds, ready_fd, go_fd, result_fd, who):
    """Each round: reads the head, says so, waits for the start, and commits on that head."""
    with vext.Store(location) as store:
        for r in range(rounds):
            head = store.head()
            os.write(ready_fd, b"r")
            os.read(go_fd, 1)
            try:
                commit = store.commit({"kind": "doc", "text": f"{who}{r}"}, f"{who}{r}", parents=[head])
                os.write(result_fd, f"won {commit}\n".encode())
            except vext.StoreError as e:
                os.write(result_fd, f"lost {e.reason}\n".encode())


def test_two_clients_racing_on_one_branch_one_wins_each_round(location):
    rounds = 40
    with vext.Store(location) as store:
        store.commit({"kind": "doc"}, "start")
    ready_r, ready_w = os.pipe()
    pids, go, results = [], [], []
    for who in "ab":
        go_r, go_w = os.pipe()
        result_r, result_w = os.pipe()
        pids.append(fork(racer, location, rounds, ready_w, go_r, result_w, who))
        os.close(go_r)
        os.close(result_w)
        go.append(go_w)
        results.append(result_r)
    os.close(ready_w)
    won = []
    for _ in range(rounds):
        assert os.read(ready_r, 1) + os.read(ready_r, 1) == b"rr"
        for fd in go:
            os.write(fd, b"g")
        outcome = sorted(os.read(fd, 200).decode().split() for fd in results)
        assert outcome[0] == ["lost", "branch_moved"] and outcome[1][0] == "won", outcome
        won.append(outcome[1][1])
    assert [os.waitpid(pid, 0)[1] for pid in pids] == [0, 0]
    with vext.Store(location) as store:
        store.verify()
        assert [c.id for c in store.log()][:-1] == won[::-1]


def test_a_read_only_role_reads_everything_and_writes_nothing(postgres_server, tmp_path):
    url, schema = new_schema(postgres_server)
    role = f"ro_{schema}"
    with vext.Store(url) as store:
        c1 = store.commit({"kind": "doc", "text": "one"}, "one")
        store.branch("draft")
        c2 = store.commit({"kind": "doc", "text": "one", "children": [{"kind": "p"}]}, "two", branch="draft")
        c3 = store.commit({"kind": "doc", "text": "three"}, "three")
        before = (store.branches, store.verify())
    pg_sql(postgres_server, f"CREATE ROLE {role} LOGIN; GRANT USAGE ON SCHEMA {schema} TO {role}; "
                            f"GRANT SELECT ON ALL TABLES IN SCHEMA {schema} TO {role}")
    try:
        with vext.Store(with_option(url, "user", role)) as ro:
            assert ro.tree(c3) == {"kind": "doc", "text": "three"}
            assert [c.id for c in ro.log()] == [c3, c1]
            assert ro.info(c2[:6]).message == "two"
            assert ro.diff(c1, c2)
            assert ro.head("draft") == ro.resolve("draft") == c2
            assert (ro.branches, ro.verify()) == before
            # Copies out of it read; a copy into it writes.
            with vext.Store(str(tmp_path / "copy.vext")) as copy:
                assert ro.push(copy, "draft").head == c2
                assert ro.pull(copy, "draft", into="draft").commits == 0
                copy.commit({"kind": "doc", "text": "four"}, "four", branch="draft")
                writes = (lambda: ro.commit({"kind": "x"}, "x"), lambda: ro.branch("new"),
                          lambda: ro.reset("draft", c1), lambda: ro.delete_branch("draft"), lambda: ro.merge("draft"),
                          lambda: copy.push(ro, "draft"), lambda: ro.pull(copy, "draft"))
                for write in writes:
                    with pytest.raises(vext.StoreError, match="permission denied") as info:
                        write()
                    assert info.value.reason == "io"
                    assert (ro.branches, ro.verify()) == before
        empty_url, empty = new_schema(postgres_server)
        pg_sql(postgres_server, f"GRANT USAGE ON SCHEMA {empty} TO {role}")
        with pytest.raises(vext.StoreError, match="permission denied"):
            vext.Store(with_option(empty_url, "user", role))
        pg_sql(postgres_server, f"DROP SCHEMA {empty} CASCADE")
    finally:
        pg_sql(postgres_server, f"DROP SCHEMA {schema} CASCADE; DROP OWNED BY {role}; DROP ROLE {role}")


def pg_value(url, sql):
    done = subprocess.run(["psql", "-X", "-tA", "-d", url, "-c", sql], capture_output=True, text=True, check=True,
                          env=plain_env(), timeout=120)
    return done.stdout.strip()


def test_other_threads_run_while_a_commit_waits_for_the_database(postgres_server):
    url, schema = new_schema(postgres_server)
    store = vext.Store(with_option(url, "application_name", "vext-waiter"))
    store.commit({"kind": "doc"}, "one")
    # Another session locks the packs table; it lets go by itself after a
    # while, so a commit that held the interpreter lock would still end.
    holder = subprocess.Popen(["psql", "-X", "-q", "-d", url, "-c",
                               f"BEGIN; LOCK TABLE {schema}.vext_packs; SELECT pg_sleep(30); COMMIT"],
                              env={**plain_env(), "PGAPPNAME": "vext-holder"}, stdout=subprocess.DEVNULL)
    locked = (f"SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid) WHERE l.granted AND "
              f"a.application_name = 'vext-holder' AND l.relation = '{schema}.vext_packs'::regclass")
    waiting = "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vext-waiter' AND wait_event_type = 'Lock'"
    try:
        while pg_value(postgres_server, locked) != "1":
            time.sleep(0.01)
        done = []
        thread = threading.Thread(target=lambda: done.append(store.commit({"kind": "doc", "text": "two"}, "two")))
        thread.start()
        # This thread runs Python, and sees the other one wait for the lock
        # inside the call.
        seen = False
        while thread.is_alive() and not seen:
            seen = pg_value(postgres_server, waiting) == "1"
        pg_value(postgres_server, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                  "WHERE application_name = 'vext-holder'")
        thread.join()
        assert seen and done == [store.head()]
        assert store.tree(done[0]) == {"kind": "doc", "text": "two"}
    finally:
        holder.kill()
        holder.wait()
        store.close()
        pg_sql(postgres_server, f"DROP SCHEMA {schema} CASCADE")


def test_a_password_never_shows(postgres_server, pg_location):
    secret = "hunter2-s3cret"
    with vext.Store(with_option(pg_location, "password", secret)) as store:
        assert secret not in repr(store) and secret not in store.path
        with pytest.raises(vext.StoreError) as info:
            store.tree("nope")
        assert secret not in str(info.value)
    host = pg_location.split("host=")[1].split("&")[0]
    role = f"pw_{os.getpid()}"
    bad_ones = [f"postgresql://vext:{secret}@/no_such_db?host={host}",
                f"postgresql://no_user:{secret}@/postgres?host={host}",
                f"postgresql://vext:{secret}@[bad",
                f"postgresql://vext:{secret}@/postgres?host={host}&bogus={secret}",
                # libpq quotes a bad option's value back.
                f"postgresql://vext:{secret}@/postgres?host={host}&sslmode={secret}",
                f"postgresql://vext:{secret}@127.0.0.1:1/postgres?connect_timeout=5",
                f"postgresql://{role}:{secret}@/postgres?host={host}"]
    # The server asks this one role for its password (the line before the
    # others wins), which the last connection string gets wrong.
    hba = Path(pg_value(postgres_server, "SHOW hba_file"))
    lines = hba.read_text()
    pg_sql(postgres_server, f"CREATE ROLE {role} LOGIN PASSWORD 'right-one'")
    try:
        hba.write_text(f"local all {role} scram-sha-256\n{lines}")
        pg_value(postgres_server, "SELECT pg_reload_conf()")
        for bad in bad_ones:
            with pytest.raises(vext.StoreError) as info:
                vext.Store(bad)
            assert secret not in str(info.value) and str(info.value).startswith("postgresql://")
            assert "\n" not in str(info.value)
            child = subprocess.run([sys.executable, "-m", "vext", "log", bad], capture_output=True, text=True)
            assert (child.returncode, child.stdout, child.stderr.count("\n")) == (2, "", 1)
            assert secret not in child.stderr
        assert "password authentication failed" in str(info.value)
    finally:
        hba.write_text(lines)
        pg_value(postgres_server, "SELECT pg_reload_conf()")
        pg_sql(postgres_server, f"DROP ROLE {role}")


def test_a_database_of_another_format_is_refused_and_left_alone(postgres_server):
    url, schema = new_schema(postgres_server)
    try:
        with vext.Store(url) as store:
            head = store.commit({"kind": "a"}, "one")
        for version, reason in ((1, "older_format"), (9, "newer_format")):
            pg_sql(postgres_server, f"UPDATE {schema}.vext_meta SET value = {version} WHERE key = 'format'")
            with pytest.raises(vext.StoreError) as info:
                vext.Store(url)
            assert info.value.reason == reason
        pg_sql(postgres_server, f"UPDATE {schema}.vext_meta SET value = 2 WHERE key = 'format'; "
                                f"ALTER TABLE {schema}.vext_packs RENAME TO other_packs")
        with pytest.raises(vext.StoreError) as info:
            vext.Store(url)
        assert info.value.reason == "not_a_store"
        pg_sql(postgres_server, f"ALTER TABLE {schema}.other_packs RENAME TO vext_packs")
        with vext.Store(url) as store:
            assert store.head() == head and store.tree(head) == {"kind": "a"}
    finally:
        pg_sql(postgres_server, f"DROP SCHEMA {schema} CASCADE")


# ---------------------------------------------------------------- push and pull

PAIRS = [("sqlite", "sqlite"), ("sqlite", "postgresql"), ("postgresql", "sqlite"), ("postgresql", "postgresql")]


def history(store, start, count, branch="main"):
    return [store.commit(tree_number(i), f"c{i}", branch=branch) for i in range(start, start + count)]


def same_history(a, b, branch="main"):
    log_a, log_b = list(a.log(branch)), list(b.log(branch))
    assert log_a == log_b
    for c in log_a:
        assert a.tree(c.id) == b.tree(c.id)


def test_a_long_history_logs_alike_on_both_databases(new_location):
    # Long enough that the log reads the commit table page by page, in id
    # order, with merges and a side branch so that it is not one chain.
    with vext.Store(new_location("sqlite")) as a, vext.Store(new_location("postgresql")) as b:
        history(a, 0, 1_200)
        for i in range(3):
            a.branch(f"side{i}", at=a.head())
            same = a.tree(a.head())
            for k in range(300):  # commits that leave the tree alone, so that the merges are clean
                a.commit(same, f"side {i} {k}", branch=f"side{i}")
            history(a, 3_000 + 1_000 * i, 300)
            assert a.merge(f"side{i}", into="main", message=f"m{i}").commit
        a.push(b)
        log_a, log_b = list(a.log()), list(b.log())
        assert len(log_a) == 1_200 + 1_800 + 3 and log_a == log_b
        assert sum(len(c.parents) == 2 for c in log_b) == 3


@pytest.mark.parametrize(("source", "target"), PAIRS)
def test_push_and_pull_copy_only_what_is_missing_and_only_fast_forward(new_location, source, target):
    with vext.Store(new_location(source)) as a, vext.Store(new_location(target)) as b:
        history(a, 0, 5)
        a.branch("draft")
        history(a, 10, 3, branch="draft")
        history(a, 20, 2)
        a.merge("draft")
        first = a.push(b)
        assert (first.commits, first.head) == (len(list(a.log())), a.head())
        same_history(a, b)
        assert b.branches == {"main": a.head()} and b.verify().commits == first.commits
        assert a.push(b) == vext.TransferStats(0, 0, a.head())
        new = history(a, 30, 1)[0]
        pulled = b.pull(a)
        assert (pulled.commits, pulled.head, b.head()) == (1, new, new)
        same_history(a, b)
        # Each side moves on: neither is a fast-forward of the other.
        base = tree_number(30)
        a.commit({**base, "attributes": {"n": "30", "ours": "1"}}, "ours")
        theirs = b.commit({**base, "attributes": {"n": "30", "theirs": "1"}}, "theirs")
        for refused in (lambda: a.push(b), lambda: a.pull(b)):
            with pytest.raises(vext.StoreError, match="not a fast-forward") as info:
                refused()
            assert info.value.reason == "branch_moved"
        assert b.head() == theirs
        # Their line in a branch of its own, merged, then pushed.
        a.pull(b, into="theirs")
        assert a.head("theirs") == theirs
        merged = a.merge("theirs").commit
        assert a.tree(merged)["attributes"] == {"n": "30", "ours": "1", "theirs": "1"}
        assert a.push(b).head == merged == b.head()
        same_history(a, b)
        assert b.verify().commits == len(list(a.log()))
        with pytest.raises(vext.StoreError) as info:
            a.push(b, "nope")
        assert info.value.reason == "not_found"


def shifting_trees():
    """A history whose sub-trees move between depths: wrapped, edited deep
    down, unwrapped, copied, lifted two levels."""
    def section(i, n):
        return {"kind": "sec", "identity": f"s{i}", "children": [{"kind": "p", "text": f"{i}.{j}"} for j in range(n)]}
    doc = {"kind": "doc", "children": [section(i, 40 + i) for i in range(6)]}
    wrapped = {"kind": "wrap", "children": [doc]}
    edited = copy.deepcopy(wrapped)
    edited["children"][0]["children"][3]["children"][7]["text"] = "changed"
    unwrapped = copy.deepcopy(edited["children"][0])
    copied = copy.deepcopy(unwrapped)
    copied["children"].append(copy.deepcopy(copied["children"][2]))
    lifted = {"kind": "doc", "children": copied["children"][4]["children"] + [copied["children"][0]]}
    return [doc, wrapped, edited, unwrapped, copied, lifted, doc]


@pytest.mark.parametrize("target", ["sqlite", "postgresql"])
def test_a_push_copies_each_missing_object_once_wherever_it_moved(new_location, target):
    with vext.Store(new_location("sqlite")) as a, vext.Store(new_location(target)) as b:
        stored = 0
        for i, tree in enumerate(shifting_trees()):
            a.commit(tree, f"c{i}")
            pushed = a.push(b)
            # Exactly what the target lacked: nothing missing, nothing twice.
            assert pushed.commits == 1 and b.verify().objects == stored + pushed.objects
            stored += pushed.objects
            assert b.tree(b.head()) == tree
        assert b.verify() == a.verify()
        # A history pushed whole to a store that has none of it sends every object once.
        with vext.Store(new_location(target)) as c:
            assert a.push(c).objects == a.verify().objects == c.verify().objects


BAD_NAMES = ["", "a\nb", "tab\there", "nul\x00", "\x1f", "x" * 256]


@pytest.mark.parametrize(("source", "target"), [("sqlite", "postgresql"), ("postgresql", "sqlite")])
def test_push_and_pull_check_both_branch_names_before_writing(new_location, source, target):
    with vext.Store(new_location(source)) as a, vext.Store(new_location(target)) as b:
        history(a, 0, 2)
        for bad in BAD_NAMES:
            with pytest.raises(vext.StoreError) as made:
                a.branch(bad)
            calls = [(lambda: a.push(b, bad), a), (lambda: a.push(b, to=bad), b),
                     (lambda: b.pull(a, bad), a), (lambda: b.pull(a, into=bad), b)]
            for call, named in calls:
                with pytest.raises(vext.StoreError) as info:
                    call()
                # The same refusal as the store's own, naming the store the name was meant for.
                assert info.value.reason == made.value.reason == "bad_argument"
                assert str(info.value) == str(made.value).replace(a.path, named.path, 1)
        assert (b.branches, b.verify().objects) == ({}, 0)
        # The longest name is a name; a branch the target lacks is created.
        longest = "y" * 255
        a.branch(longest)
        assert a.push(b, longest, to="new").head == a.head() == b.head("new")
        assert b.pull(a, longest).commits == 0 and b.head(longest) == a.head()


def test_push_and_pull_from_the_command(new_location):
    source, target = new_location("sqlite"), new_location("postgresql")
    with vext.Store(source) as a:
        head = history(a, 0, 3)[-1]
        objects = a.verify().objects

    def run(*args):
        child = subprocess.run([sys.executable, "-m", "vext", *args], capture_output=True, text=True)
        return child.returncode, child.stdout, child.stderr

    assert run("push", source, target) == (0, f"main -> {head[:12]}: 3 commits, {objects} objects copied\n", "")
    back = new_location("sqlite")
    assert run("pull", back, target, "main")[0] == 0
    with vext.Store(target) as b:
        b.commit({"kind": "other"}, "diverge")
    status, out, err = run("push", back, target)
    assert (status, out, err.count("\n")) == (2, "", 1) and "not a fast-forward" in err


def pusher(source, target):
    with vext.Store(source) as a, vext.Store(target) as b:
        a.push(b)


def test_a_push_killed_at_any_instant_leaves_the_target_whole(new_location):
    source = new_location("sqlite")
    with vext.Store(source) as a:
        for i in range(60):
            a.commit({"kind": "doc", "attributes": {"n": str(i)},
                      "children": [{"kind": "p", "text": str(j * i)} for j in range(300)]}, f"c{i}")
        expected = {c.id: a.tree(c.id) for c in a.log()}
    rng = random.Random(25)
    target = new_location("postgresql")
    kills = finished = 0
    while kills < 100:
        pid = fork(pusher, source, target)
        time.sleep(rng.uniform(0, 0.15))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        kills += 1
        with vext.Store(target) as b:
            b.verify()
            for c in b.log() if b.branches else ():
                assert b.tree(c.id) == expected[c.id]
            if b.branches:
                finished += 1
                target = new_location("postgresql")
    with vext.Store(source) as a, vext.Store(target) as b:
        a.push(b)
        same_history(a, b)
    assert finished < kills


def test_a_keyword_connection_string_opens_the_database_never_a_file(postgres_server, tmp_path, monkeypatch):
    # libpq's other form, "host=... dbname=...": the same database, and never
    # a SQLite file named after the string (password and all).
    monkeypatch.chdir(tmp_path)
    url, schema = new_schema(postgres_server)
    parts = urllib.parse.urlsplit(url)
    query = dict(urllib.parse.parse_qsl(parts.query))
    query.update({"user": parts.username or query.get("user", ""), "dbname": parts.path.lstrip("/"),
                  "options": f"'{query['options']}'"})
    keywords = " ".join(f"{key}={value}" for key, value in query.items() if value)
    try:
        with vext.Store(url) as store:
            head = store.commit({"kind": "a"}, "one")
        with vext.Store(keywords) as store:
            assert store.tree(head) == {"kind": "a"} and store.path.startswith("postgresql://")
        secret = "hunter2-s3cret"
        with pytest.raises(vext.StoreError) as info:
            vext.Store(f"  host={query['host']} dbname=no_such_db_{os.getpid()} password={secret}")
        assert secret not in str(info.value)
        assert list(tmp_path.iterdir()) == []
    finally:
        pg_sql(postgres_server, f"DROP SCHEMA {schema} CASCADE")
