# vornel serve examples/flask_app/app.wsgi
from flask import Flask, request

app = Flask(__name__)


@app.route("/")
def index():
    return "Hello from Flask under vornel.\n"


@app.route("/echo", methods=["POST"])
def echo():
    return {"form": request.form.to_dict(), "files": sorted(request.files)}


application = app
