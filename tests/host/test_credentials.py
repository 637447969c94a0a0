"""The host stand-in's Credentials: a repr that shows no secret."""

from __future__ import annotations

import pytest

from vyn.adapters.contracts.connection import Credentials

# Every key each of the eight builders reads, with distinct values; the
# values of secret keys start with "S3CRET".
SHAPES = {
    "postgres": dict(host="db", port=5432, database="sales", user="etl", password="S3CRET-pg",
                     sslmode="require"),
    "mysql": dict(host="db", port=3306, database="shop", user="etl", password="S3CRET-my"),
    "snowflake": dict(account="xy12345", user="etl", password="S3CRET-sf", database="ANALYTICS",
                      warehouse="WH", schema="public"),
    "redshift": dict(host="rs.example.com", port=5439, database="dev", user="etl",
                     password="S3CRET-rs"),
    "sqlserver": dict(host="db", port=1433, database="sales", user="sa", password="S3CRET-ms"),
    "bigquery": dict(project="analytics-prod", dataset="events", schema="other",
                     keyfile="S3CRET-/keys/sa.json", client_email="sa@p.iam.gserviceaccount.com"),
    "oracle": dict(host="db", port=1521, database="ORCL", service_name="ORCLPDB1", user="scott",
                   password="S3CRET-ora"),
    "databricks": dict(host="adb-1.azuredatabricks.net", http_path="/sql/1.0/warehouses/abc",
                       token="S3CRET-dapi", catalog="main"),
}


@pytest.mark.parametrize("adapter_type", SHAPES)
def test_repr_masks_the_secrets_of_every_builder_shape(adapter_type):
    settings = SHAPES[adapter_type]
    shown = {k: ("***" if str(v).startswith("S3CRET") else v) for k, v in settings.items()}
    assert repr(Credentials(type=adapter_type, **settings)) == \
        f"Credentials(type={adapter_type!r}, {shown!r})"


@pytest.mark.parametrize("key, secret", [
    # Any letter case, and the separators people write.
    ("PASSWORD", True), ("Password", True), ("db_password", True), ("passwd", True),
    ("PWD", True), ("Token", True), ("access_token", True), ("client_secret", True),
    ("SECRET_KEY", True), ("private_key", True), ("PrivateKey", True),
    ("private-key-path", True), ("private_key_file", True), ("key path", True),
    ("OAuthPvtKeyPath", True), ("keyfile", True), ("private_key_passphrase", True),
    ("Passphrase", True),
    # Near misses stay visible.
    ("user", False), ("client_email", False), ("http_path", False), ("key", False),
    ("keyspace", False), ("pass", False), ("sslmode", False),
])
def test_repr_masks_a_key_by_what_it_names(key, secret):
    shown = {key: "***" if secret else "v4lue"}
    assert repr(Credentials(type="x", **{key: "v4lue"})) == f"Credentials(type='x', {shown!r})"


def test_repr_leaves_the_settings_alone():
    credentials = Credentials(type="databricks", **SHAPES["databricks"])
    repr(credentials)
    assert credentials.to_dict() == SHAPES["databricks"]
