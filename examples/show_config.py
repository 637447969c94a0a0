"""Builds JDBC configurations from host credentials and prints them.

    python examples/show_config.py [--docker]
"""

import argparse

import vyn.compute.jdbc_utils as jdbc_utils
from vyn.adapters.contracts.connection import Credentials, is_secret_key

EXAMPLES = [
    Credentials(type="postgres", host="localhost", port=5432, database="analytics",
                user="etl", password="s3cret", sslmode="require"),
    Credentials(type="mysql", host="127.0.0.1", database="shop", user="etl",
                password="s3cret"),
    Credentials(type="snowflake", account="xy12345.eu-central-1", user="etl",
                password="s3cret", database="ANALYTICS", warehouse="COMPUTE_WH"),
    Credentials(type="oracle", host="db.internal", service_name="ORCLPDB1",
                user="etl", password="s3cret"),
    Credentials(type="databricks", host="adb-123.azuredatabricks.net",
                http_path="/sql/1.0/warehouses/abc", token="dapi-secret"),
]


def masked(properties):
    return {k: ("****" if is_secret_key(k) and v else v)
            for k, v in properties.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--docker", action="store_true",
                        help="rewrite loopback hosts for Spark workers in Docker")
    args = parser.parse_args()
    jdbc_utils.set_docker_mode(args.docker)
    for credentials in EXAMPLES:
        url, properties = jdbc_utils.build_jdbc_config(credentials)
        print(f"{credentials.type}")
        print(f"  url:        {url}")
        for key, value in masked(properties).items():
            print(f"  {key + ':':<11} {value}")
        print()


if __name__ == "__main__":
    main()
