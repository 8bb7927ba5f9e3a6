function on_event()
  local t = hme.timer_set_interval(function() end, 5)
  hm_application_t = t
  hm_hmio_handle_table = {x = t}
  hm_hmio_buffer_table = {x = t}
  hme_lua_timer_table = {[t] = on_event}
  hme.send_event("e", "x")
  hme.hmio_disconnect("x")
  hme.timer_clear_interval(t)
  hme.timer_clear_interval(t)
  print(loadstring("\27LuaQ\0\1\4\8\4\8\0"), string.dump, os.getenv, io.open("/etc/passwd"),
        pcall(require, "../../../etc/passwd"), loadfile("/etc/passwd"))
end
