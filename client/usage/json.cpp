/*
 * Writes a Snapshot as one JSON object with the arrays "sites", "flows" and "procs", in a single
 * pass over a JsonOut writer that keeps the order of the snapshot's vectors.
 */
#include "client/jsonout/jsonout.h"
#include "client/usage/tracker.h"

namespace nv::usage {

std::string SnapshotJSON(const Snapshot& s) {
  jsonout::JsonOut j;
  j.BeginObject().Key("sites").BeginArray();
  for (const auto& x : s.Sites) {
    j.BeginObject().Key("host").String(x.Host).Key("bytesIn").Uint(x.BytesIn);
    j.Key("bytesOut").Uint(x.BytesOut).Key("lastSeen").Int(x.LastSeen);
    // A zero counter is left out, so a reader must take a missing "fails" or "oks" as 0; the byte
    // counts are written even when they are zero.
    if (x.Fails) j.Key("fails").Uint(x.Fails);
    if (x.Oks) j.Key("oks").Uint(x.Oks);
    j.EndObject();
  }
  j.EndArray().Key("flows").BeginArray();
  for (const auto& f : s.Flows) {
    j.BeginObject().Key("proto").Uint(f.Proto).Key("localIP").String(f.LocalIP);
    j.Key("localPort").Uint(f.LocalPort).Key("remoteIP").String(f.RemoteIP);
    j.Key("remotePort").Uint(f.RemotePort).Key("bytesIn").Uint(f.BytesIn);
    j.Key("bytesOut").Uint(f.BytesOut).Key("lastSeen").Int(f.LastSeen).EndObject();
  }
  j.EndArray().Key("procs").BeginArray();
  for (const auto& p : s.Procs) {
    j.BeginObject().Key("name").String(p.Name).Key("bytesIn").Uint(p.BytesIn);
    j.Key("bytesOut").Uint(p.BytesOut).Key("lastSeen").Int(p.LastSeen).EndObject();
  }
  return j.EndArray().EndObject().Take();
}

}  // namespace nv::usage
