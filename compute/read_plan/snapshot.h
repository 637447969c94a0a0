// snapshot.h: ReadSnapshot, one state of a table for a whole parallel read:
// on PostgreSQL an exported snapshot that every partition's session
// joins, on MySQL and MariaDB a read lock on the planned table.
#pragma once

#include "compute/read_plan/request.h"

namespace vyn::read_plan {

// Creates the ReadSnapshot type of a module object; null on failure.
PyObject* snapshot_type_new(PyObject* module) noexcept;

// read_snapshot(adapter, *, lock=False, lock_timeout=30.0): a
// ReadSnapshot, not yet open.
PyObject* read_snapshot(PyObject* module, PyObject* args,
                        PyObject* kwargs) noexcept;
extern const char read_snapshot_doc[];

// ---- planning in a snapshot (plan_read's snapshot= argument)

// Checks that `snapshot` is an open ReadSnapshot of this module, taken on
// rq.adapter for rq.dialect.  0, or -1 with an error set.
int snapshot_check(PyObject* module, PyObject* snapshot,
                   const Request& rq) noexcept;

// Whether planning in the snapshot holds a lock on the table (MySQL).
bool snapshot_locks(PyObject* snapshot) noexcept;

// Whether the snapshot holds its lock already (an earlier plan took it).
bool snapshot_holds_lock(PyObject* snapshot) noexcept;

// Takes the lock on rq's table, or checks that the snapshot still holds it
// (a snapshot locks one table; a BEGIN on the session releases it).  0, or -1
// with an error set.
int snapshot_lock(PyObject* snapshot, Request& rq) noexcept;

// Takes ACCESS SHARE on the table `name` (quoted) in the PostgreSQL
// snapshot's transaction, which holds it to the end: no rewrite of the
// table (TRUNCATE, VACUUM FULL, CLUSTER, ALTER TABLE ... TYPE) runs while
// partitions join.  0, or -1 with an error set.
int snapshot_share(PyObject* snapshot, Request& rq, PyObject* name) noexcept;

// The statement by which a session joins the snapshot (borrowed), or null
// where sessions need none.
PyObject* snapshot_session_statement(PyObject* snapshot) noexcept;

}  // namespace vyn::read_plan
