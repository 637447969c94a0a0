from server_fixtures import *  # noqa
