#!/usr/bin/python3
"""Plays Home Assistant's side of MQTT discovery with paho-mqtt (Debian's python3-paho-mqtt).

Usage: homeassistant.py PORT PREFIX COUNT TIMEOUT
Subscribes to PREFIX/device/+/config, announces "online" on PREFIX/status as Home
Assistant does when it starts, and prints one JSON line per discovery document
({"topic", "retained", "config"}). Ends once COUNT documents came live (not
retained) or after TIMEOUT seconds, whichever is first.
"""
import json
import sys
import threading

import paho.mqtt.client as mqtt

port, prefix, count, timeout = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
live = 0
done = threading.Event()


def on_connect(client, userdata, flags, rc, properties=None):
    client.subscribe(prefix + "/device/+/config", qos=1)


def on_subscribe(client, userdata, mid, granted_qos, properties=None):
    client.publish(prefix + "/status", "online", qos=1)


def on_message(client, userdata, message):
    global live
    payload = message.payload.decode("utf-8")
    print(json.dumps({"topic": message.topic, "retained": bool(message.retain),
                      "config": json.loads(payload) if payload else None}), flush=True)
    if not message.retain:
        live += 1
        if live >= count:
            done.set()


client = mqtt.Client(client_id="homeassistant-test", protocol=mqtt.MQTTv311)
client.on_connect = on_connect
client.on_subscribe = on_subscribe
client.on_message = on_message
client.connect("127.0.0.1", port)
client.loop_start()
done.wait(timeout)
client.loop_stop()
client.disconnect()
