function on_event(args, second)
  hme.set_value("fuzz.seen", args.value, "fuzz.event", args.context_event or "none")
  local t = hme.get_data("fuzz.seen")
  hme.log(2, string.format("%s %s", tostring(t["fuzz.seen"]), second))
end
