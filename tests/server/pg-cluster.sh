# A throwaway PostgreSQL cluster in a temporary folder, reached only through a Unix socket
# of its own. Source this file, then:
#   pg_cluster_start      sets PG_CONNINFO (or returns 1 when PostgreSQL is not installed)
#   pg_cluster_stop       stops the cluster and removes its folder
# initdb refuses root, so as root the cluster runs as the package's "postgres" account.

pg_cluster_bin() {
    local dir
    dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
    [ -n "$dir" ] && [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ] && echo "$dir"
}

pg_cluster_as() {  # command... as the cluster's account, from a folder it may enter
    if [ "$(id -u)" -eq 0 ]; then
        (cd / && runuser -u postgres -- "$@")
    else
        "$@"
    fi
}

pg_cluster_start() {
    PG_BIN=$(pg_cluster_bin) || return 1
    if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
        echo "pg-cluster: running as root and there is no postgres account" >&2
        return 1
    fi
    PG_DIR=$(mktemp -d /tmp/ordelin-pg-XXXXXX)
    chmod 755 "$PG_DIR"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$PG_DIR"
    # A port of our own: it names the socket file, so nothing else on the machine is touched.
    PG_PORT=$((20000 + RANDOM % 20000))
    pg_cluster_as "$PG_BIN/initdb" -D "$PG_DIR/data" -A trust -U ordelin -E UTF8 \
        --no-instructions -N > "$PG_DIR/initdb.log" 2>&1 || {
        cat "$PG_DIR/initdb.log" >&2
        return 1
    }
    pg_cluster_as "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
        -o "-k $PG_DIR -p $PG_PORT -c listen_addresses= -c fsync=off -c max_connections=100" \
        start > /dev/null || {
        cat "$PG_DIR/server.log" >&2
        return 1
    }
    PG_CONNINFO="host=$PG_DIR port=$PG_PORT user=ordelin dbname=postgres"
    export PG_CONNINFO
}

pg_cluster_stop() {
    [ -n "${PG_DIR:-}" ] || return 0
    if [ -f "$PG_DIR/data/postmaster.pid" ]; then
        pg_cluster_as "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w stop > /dev/null 2>&1 || true
    fi
    rm -rf "$PG_DIR"
    PG_DIR=
}
