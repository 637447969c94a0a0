"""_build_postgres_jdbc_config, directly and through build_jdbc_config."""

import pytest

DRIVER = "org.postgresql.Driver"


class Recording:
    """A credentials object over a mapping that records how it is read."""

    def __init__(self, settings, mapping_type=None, type="postgres"):
        self.type = type
        self.settings = settings
        self.mapping_type = mapping_type
        self.calls = []

    def to_dict(self):
        self.calls.append(("to_dict",))
        if self.mapping_type is None:
            return dict(self.settings)
        return self.mapping_type(self.settings, self.calls)


class LoggedMapping:
    """Not a dict: only get() and indexing, each call logged."""

    def __init__(self, data, calls):
        self.data = dict(data)
        self.calls = calls

    def get(self, key, *default):
        self.calls.append(("get", key, *default))
        return self.data.get(key, *default)

    def __getitem__(self, key):
        self.calls.append(("getitem", key))
        return self.data[key]


def build(ju, **settings):
    return ju._build_postgres_jdbc_config(Recording(settings, LoggedMapping))


class TestConfiguration:
    @pytest.mark.parametrize("settings,url,extra", [
        (dict(database="sales", user="etl"),
         "jdbc:postgresql://localhost:5432/sales", []),
        (dict(host="db.internal", port=6543, database="sales", user="etl"),
         "jdbc:postgresql://db.internal:6543/sales", []),
        (dict(host="db", port="6543", database="sales", user="etl"),
         "jdbc:postgresql://db:6543/sales", []),
        # a present None is used as it is
        (dict(host=None, port=None, database="sales", user="etl"),
         "jdbc:postgresql://None:None/sales", []),
        (dict(database="sales", user="etl", port=True),
         "jdbc:postgresql://localhost:True/sales", []),
        (dict(database=7, user="etl", port=5432.0),
         "jdbc:postgresql://localhost:5432.0/7", []),
    ])
    def test_url_and_properties(self, ju, settings, url, extra):
        got_url, props = build(ju, **settings)
        assert got_url == url
        assert list(props.items()) == [
            ("user", "etl"), ("password", ""), ("driver", DRIVER), *extra]

    @pytest.mark.parametrize("password", ["s3cret", "", None])
    def test_password_only_in_properties(self, ju, password):
        url, props = build(ju, database="sales", user="etl", password=password)
        assert props["password"] is password
        assert password is None or not password or password not in url

    @pytest.mark.parametrize("mode,ssl", [
        ("require", "true"), ("verify-full", "true"), ("prefer", "true"),
        ("DISABLE", "true"), ("disable", "false"), (1, "true"),
    ])
    def test_ssl_mode_travels_with_the_ssl_switch(self, ju, mode, ssl):
        _, props = build(ju, database="d", user="u", sslmode=mode)
        assert list(props.items())[3:] == [("ssl", ssl), ("sslmode", mode)]

    @pytest.mark.parametrize("settings", [{}, {"sslmode": None}, {"sslmode": ""}])
    def test_no_ssl_keys_without_a_mode(self, ju, settings):
        _, props = build(ju, database="d", user="u", **settings)
        assert list(props) == ["user", "password", "driver"]

    def test_reads(self, ju):
        c = Recording(dict(database="d", user="u", sslmode="require"), LoggedMapping)
        ju._build_postgres_jdbc_config(c)
        assert c.calls == [
            ("to_dict",),
            ("get", "host", "localhost"), ("get", "port", 5432), ("get", "database"),
            ("get", "user"), ("get", "password", ""), ("get", "sslmode"),
            ("getitem", "sslmode"),
        ]

    def test_dict_and_other_mappings_agree(self, ju):
        settings = dict(host="h", database="d", user="u", password="p", sslmode="disable")
        via_dict = ju._build_postgres_jdbc_config(Recording(settings))
        assert via_dict == ju._build_postgres_jdbc_config(Recording(settings, LoggedMapping))

    def test_fresh_objects_each_call(self, ju, creds):
        c = creds("postgres", database="d", user="u")
        first, second = ju.build_jdbc_config(c), ju.build_jdbc_config(c)
        assert first == second and first[1] is not second[1]

    def test_driver_by_fixed_key_and_by_name(self, ju, monkeypatch):
        c = Recording(dict(database="d", user="u"), type="greenplum")
        assert ju._build_postgres_jdbc_config(c)[1]["driver"] == DRIVER
        monkeypatch.setitem(ju.JDBC_DRIVER_MAPPING, "postgres", "my.Driver")
        assert ju._build_postgres_jdbc_config(c)[1]["driver"] == "my.Driver"
        monkeypatch.setattr(ju, "JDBC_DRIVER_MAPPING", {})
        with pytest.raises(KeyError, match="postgres"):
            ju._build_postgres_jdbc_config(c)

    def test_aliases_agree(self, ju, creds):
        settings = dict(host="h", database="d", user="u", sslmode="require")
        assert (ju.build_jdbc_config(creds("postgres", **settings))
                == ju.build_jdbc_config(creds("PostgreSQL", **settings)))


class TestRequiredFields:
    @pytest.mark.parametrize("settings,field", [
        ({}, "database"),
        ({"user": "u"}, "database"),
        ({"database": "", "user": "u"}, "database"),
        ({"database": 0, "user": "u"}, "database"),
        ({"database": "d"}, "user"),
        ({"database": "d", "user": ""}, "user"),
        ({"database": "d", "user": None}, "user"),
    ])
    def test_messages(self, ju, settings, field):
        with pytest.raises(ju.VynRuntimeError) as info:
            build(ju, **settings)
        assert str(info.value) == f"PostgreSQL credentials missing required field: {field}"
        assert info.value.__cause__ is None

    def test_failures_pass_through(self, ju):
        class Boom(Exception):
            pass

        class BadBool:
            def __bool__(self):
                raise Boom("bool")

        class BadCreds:
            type = "postgres"

            def to_dict(self):
                raise Boom("to_dict")

        with pytest.raises(Boom, match="to_dict"):
            ju.build_jdbc_config(BadCreds())
        with pytest.raises(Boom, match="bool"):
            build(ju, database=BadBool(), user="u")
        with pytest.raises(Boom, match="bool"):
            build(ju, database="d", user="u", sslmode=BadBool())


class TestDocker:
    @pytest.mark.parametrize("host,expected", [
        (None, "jdbc:postgresql://host.docker.internal:5432/d"),  # default host
        ("127.0.0.1", "jdbc:postgresql://host.docker.internal:5432/d"),
        ("db.example.com", "jdbc:postgresql://db.example.com:5432/d"),
    ])
    def test_loopback_hosts_rewritten(self, ju, creds, host, expected):
        settings = {"database": "d", "user": "u"}
        if host is not None:
            settings["host"] = host
        ju.set_docker_mode(True)
        assert ju.build_jdbc_config(creds("postgres", **settings))[0] == expected
